// The simulated camera's FRAM is one file, "var/fram.bin" under ORVA_ROOT, shared by the stand-in
// system_server (settings storage) and the simulated I2C FRAM (serial number read by sornet).
#pragma once

#include <cstddef>

namespace sim {

inline constexpr const char* kFramFile = "/var/fram.bin";  // below ORVA_ROOT
inline constexpr size_t kFramSize = 32768;
inline constexpr size_t kFramSerialOffset = 0x0000;    // u16, little-endian
inline constexpr size_t kFramSettingsOffset = 0x0100;  // the 10744-byte sysinfo image

}  // namespace sim
