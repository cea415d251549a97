// Transfer worker: named semaphores shared with system_server, the link log file, the idle wait.
#pragma once

inline constexpr const char* kSemSornet = "sem_sornet";
inline constexpr const char* kSemSornetAck = "sem_sornet_ack";
inline constexpr const char* kLinkLogFile = "/var/www/sornet.log";

struct sornet_link;

// Creates or opens both semaphores: 0, or -1 when one could neither be created nor opened.
int sornet_open_semaphores();
// Appends text and a newline to the link log file; nothing happens when it cannot be opened.
void sornet_log_line(const char* text);
// 1 as soon as the link is idle (link state 0, idle word 1), checked every 500 ms of the monotonic
// clock for seconds seconds; 0 when it never was or the link is stopping.
int sornet_wait_idle(const sornet_link& link, int seconds);
// 1 as soon as the activity the worker started has ended (link state 0), checked as
// sornet_wait_idle checks; a configuration period open meanwhile does not hold it back.
int sornet_wait_activity_end(const sornet_link& link, int seconds);
// Logs the status, sends it to system_server and posts "sem_sornet_ack", whatever the send gave.
void sornet_report_status(int value);
// The worker thread's body: one request after another, one status for each; returns once the
// link's stop word is set (or at once when the semaphores could not be opened, when no request
// can come).
void sornet_worker(sornet_link& link);
// Starts the transfer worker thread on link: 0, or -1 when it could not be started.
int sornet_start_worker(sornet_link& link);
// Sets the stop word and joins the worker (within a fraction of a second of its next wait).
void sornet_stop_worker(sornet_link& link);
