// Client of system_server's request queue (key 14073) and watchdog queue (key 35363); attaches
// sysinfo and sysinfo_local. Every request is synchronous but the watchdog notices and command 22.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/queue_records.h"
#include "common/sysinfo.h"


// Gives a program one call per system_server command, plus direct access to the records the server
// publishes. sys_msg_init returns the request queue id or -1 and must succeed before the other
// calls; sys_msg_exit ends the use of the record pointers. Unless noted below, a command returns 0
// on success and -1 on failure.
int sys_msg_init(int key, int client_id);
int sys_msg_exit();
sysinfo_t* sys_msg_get_sysinfo();
sysinfo_local_t* sys_msg_get_sysinfo_local();

int sys_write_fram(int offset, int length);                  // 1
int sys_store_log_entry(const void* entry);                  // 2
// out needs room for kLogEntrySize bytes; a null out makes the call return -1.
int sys_read_log_entry(int a, int b, void* out);             // 3
int sys_get_short_value(uint16_t* out);                      // 4
int sys_read_serial_number(uint16_t* out);                   // 5
int sys_continue_video_recording();                          // 6
int sys_stop_video_recording();                              // 7
int sys_set_live_video_size();                               // 12
int sys_update_sysinfo();                                    // 13
// The three notices return 0 even when the message could not be queued.
int sys_wdt_notify14(int a, int b);                          // 14
int sys_wdt_notify15(int a);                                 // 15
int sys_wdt_notify16(int a);                                 // 16
int sys_focus_cmd17();                                       // 17
int sys_focus_cmd18();                                       // 18
int sys_set_focus_position(int value);                       // 19
int sys_auto_focus(int value);                               // 20
// Either pointer may be null. An empty list still yields a pointer to free.
int sys_get_record_list(int* count_out, void** list_out);    // 21; caller frees the list
int sys_notify22(int value);                                 // 22
// May also return the server's own non-zero result, as commands 24 and 27 do.
int sys_factory_reset(int value);                            // 23
int sys_lens_calibration(int value);                         // 24
int sys_sleep_now(int value);                                // 25
int sys_reset_capture_event(int value);                      // 27
