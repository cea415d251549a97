// sornet's ports and main loop: opening the serial port, writing the transmit ring, the polled
// response timer, resends, the idle test, restart and shutdown.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kReadBufferSize = 4096;
inline constexpr uint32_t kRs232ReadMax = 256;

// File descriptor per com_port value (only 1 and 2 are ever opened); 0 = never opened.
extern int fdSN[3];

void sornet_open_port();
void Send_MSG(int com_port);
// Arms the response timer one-shot for seconds (creating it on first use).
void sornet_timer_start(unsigned seconds);
// 0 while at least one whole second is left; 1 on the first poll after it ran out, 2 later on.
int sornet_timer_poll();
[[noreturn]] void sornet_restart();
// Hands the link configuration of the last settings load to the frame layer, when it changed.
void sornet_apply_link_config();
// The line speed of a baud-rate code: 0 115200, 1 57600, 2 38400, 3 19200, 4 9600, else 115200.
unsigned sornet_baud(unsigned code);

// One iteration of the main loop.
void sornet_loop_once();
// The main loop; returns only when stop is set (in-process tests), never in the daemon.
void sornet_main_loop(const std::atomic<bool>* stop = nullptr);
