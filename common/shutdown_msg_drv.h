// Client of system_server's shutdown queue (key 41406): stop or resume captures, shut down, reboot.
#pragma once

#include <cstdint>

#include "common/queue_records.h"  // the queue carries sys_msg records

int shutdown_msg_init(int key, int client_id);
int shutdown_msg_exit();

int shutdown_stop_captures();    // 8
int shutdown_resume_captures();  // 9
int shutdown_system();           // 10
int shutdown_reboot();           // 11; about five seconds of polling, success when unanswered

// The one-second pause between two polls of the reboot reply, replaceable so that the unanswered
// case can be checked quickly. nullptr restores the real pause.
void shutdown_set_poll_pause(void (*pause)());
