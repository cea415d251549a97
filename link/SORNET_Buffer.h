// sornet's ports and main loop: opening the serial port, writing the transmit ring, the polled
// timers, resends, the idle test, restart and shutdown.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/sornet_state.h"

void sornet_open_port(sornet_link& link);
void Send_MSG(sornet_link& link, int com_port);
// Arms a timer (the response timer unless named) one-shot for seconds.
void sornet_timer_start(sornet_link& link, unsigned seconds, sornet_timer_id timer = kResponseTimer);
// 0 while at least one whole second is left; 1 on the first poll after it ran out, 2 later on.
int sornet_timer_poll(sornet_link& link, sornet_timer_id timer = kResponseTimer);
// Main thread only: joins the worker (the request gate is closed, so it takes no request), flushes
// and closes the ports and ends the process with status 0.
[[noreturn]] void sornet_restart(sornet_link& link);
// The restart as the transfer worker asks for it: the main loop restarts at its next pass, and the
// calling thread waits for the process to end, touching nothing of the link meanwhile; it returns
// only when the daemon is stopped before that.
void sornet_request_restart(sornet_link& link);
// The end of a stopped daemon: sends what is queued, drains and closes the ports.
void sornet_close_ports(sornet_link& link);
// Hands the link configuration of the last settings load to the frame layer, when it changed.
void sornet_apply_link_config(sornet_link& link);
// The response time-out in seconds: comm delay + 3.
unsigned sornet_response_timeout(const sornet_link& link);
// The line speed of a baud-rate code: 0 115200, 1 57600, 2 38400, 3 19200, 4 9600, else 115200.
unsigned sornet_baud(unsigned code);

// "Wait for response timeout", to the log and the link log file, and the port's unread bytes.
void sornet_log_timeout(sornet_link& link);
struct link_transition;
// The log line of a transition, if it has one.
void sornet_log_transition(const sornet_link& link, const link_transition& t);

// The frame pass, one frame at a time: extracts a frame from the port's receive ring, dispatches
// it and ends the wait it answers. moved: the ring's read index moved (a next turn may find more);
// result: the dispatch result, kNoFrame when no whole valid frame was there.
inline constexpr int kNoFrame = -1;
struct sornet_frame_turn {
  bool moved;
  int result;
};
sornet_frame_turn sornet_frame_turn_once(sornet_link& link, int port);
// Every whole frame in the port's receive ring, each reply sent as soon as it is queued.
void sornet_frame_pass(sornet_link& link, int port);

// One iteration of the main loop.
void sornet_loop_once(sornet_link& link);
// The main loop; returns once stop is set (the daemon's SIGTERM and SIGINT, in-process tests).
void sornet_main_loop(sornet_link& link, const std::atomic<bool>* stop = nullptr);
