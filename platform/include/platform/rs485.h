// Private terminal requests of the camera's RS-485 serial driver (on /dev/ttyS0).
#pragma once

#include <cstddef>

// Switch the driver's extensions on; argument: pointer to int 1. Answers 1 on success.
inline constexpr unsigned long kRs485EnableExt = 0x5464;
// Transmit the bytes written since the last transmit; argument: pointer to int 0. 0 on success.
inline constexpr unsigned long kRs485Transmit = 0x5465;
// Node address used for the next frame; argument: pointer to a 32-bit word.
inline constexpr unsigned long kRs485SetAddress = 0x5466;
// Poll: positive when bytes are ready, 0 when none, negative on error; no argument.
inline constexpr unsigned long kRs485Poll = 0x5469;
// Read the ready bytes into the buffer (room for kRs485ReadMax); answers their count.
inline constexpr unsigned long kRs485Read = 0x546B;
inline constexpr size_t kRs485ReadMax = 4096;
