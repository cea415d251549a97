// Client of system_server's request queue (key 14073) and watchdog queue (key 35363); attaches
// sysinfo and sysinfo_local. Every request is synchronous but the watchdog notices and command 22.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sysinfo.h"

inline constexpr int kSysMsgKey = 14073;
inline constexpr int kWatchdogKey = 35363;

// Client ids: the reply type each program receives on.
inline constexpr int kClientLanbeacon = 3;
inline constexpr int kClientSornet = 6;
inline constexpr int kClientSnapwright = 10;

// Request and reply record of the request, watchdog and shutdown queues (20 bytes on the target).
struct sys_msg {
  long type;
  int32_t cmd;
  uint8_t src;
  uint8_t pad0;
  uint16_t arg1;
  uint16_t arg2;
  uint16_t pad1;
  int32_t result;
};
inline constexpr int kSysMsgBodySize = 16;
inline constexpr int kSysMsgSize = kSysMsgBodySize + 4;  // as the target counts it (Msg_Send)
static_assert(sizeof(sys_msg) - sizeof(long) == kSysMsgBodySize);
static_assert(offsetof(sys_msg, src) - offsetof(sys_msg, cmd) == 4);
static_assert(offsetof(sys_msg, arg1) - offsetof(sys_msg, cmd) == 6);
static_assert(offsetof(sys_msg, arg2) - offsetof(sys_msg, cmd) == 8);
static_assert(offsetof(sys_msg, result) - offsetof(sys_msg, cmd) == 12);

// Command ids of the request and watchdog queues (8 to 11 travel on the shutdown queue).
namespace sys_cmd {
inline constexpr int32_t write_fram = 1;
inline constexpr int32_t store_log_entry = 2;
inline constexpr int32_t read_log_entry = 3;
inline constexpr int32_t get_short_value = 4;
inline constexpr int32_t read_serial_number = 5;
inline constexpr int32_t continue_video_recording = 6;
inline constexpr int32_t stop_video_recording = 7;
inline constexpr int32_t set_live_video_size = 12;
inline constexpr int32_t update_sysinfo = 13;
inline constexpr int32_t wdt_notify14 = 14;
inline constexpr int32_t wdt_notify15 = 15;
inline constexpr int32_t wdt_notify16 = 16;
inline constexpr int32_t focus_cmd17 = 17;
inline constexpr int32_t focus_cmd18 = 18;
inline constexpr int32_t set_focus_position = 19;
inline constexpr int32_t auto_focus = 20;
inline constexpr int32_t get_record_list = 21;
inline constexpr int32_t notify22 = 22;
inline constexpr int32_t factory_reset = 23;
inline constexpr int32_t lens_calibration = 24;
inline constexpr int32_t sleep_now = 25;
inline constexpr int32_t reset_capture_event = 27;
}  // namespace sys_cmd

inline constexpr size_t kLogEntrySize = 176;
inline constexpr size_t kRecordListEntrySize = 48;
inline constexpr size_t kRecordListReplyMax = 2048;  // whole record on the target, type included

// The long reply of command 21: the request's first fields, the entry count where arg2 was and the
// entries from where result was. At most 2048 bytes on the target (type included), so the body is
// at most 2044 bytes and holds at most 42 whole entries.
inline constexpr size_t kRecordListBodyMax = kRecordListReplyMax - 4;
inline constexpr size_t kRecordListEntriesOffset = 12;  // in the body, after the type
inline constexpr size_t kRecordListMaxEntries =
    (kRecordListBodyMax - kRecordListEntriesOffset) / kRecordListEntrySize;
static_assert(kRecordListMaxEntries == 42);
struct sys_record_list_msg {
  long type;
  int32_t cmd;
  uint8_t src;
  uint8_t pad0;
  uint16_t arg1;
  int32_t count;
  uint8_t entries[kRecordListBodyMax - kRecordListEntriesOffset];
};
static_assert(offsetof(sys_record_list_msg, count) - offsetof(sys_record_list_msg, cmd) == 8);
static_assert(offsetof(sys_record_list_msg, entries) - offsetof(sys_record_list_msg, cmd) ==
              kRecordListEntriesOffset);

int sys_msg_init(int key, int client_id);
int sys_msg_exit();
sysinfo_t* sys_msg_get_sysinfo();
sysinfo_local_t* sys_msg_get_sysinfo_local();

int sys_write_fram(int offset, int length);                  // 1
int sys_store_log_entry(const void* entry);                  // 2
int sys_read_log_entry(int a, int b, void* out);             // 3
int sys_get_short_value(uint16_t* out);                      // 4
int sys_read_serial_number(uint16_t* out);                   // 5
int sys_continue_video_recording();                          // 6
int sys_stop_video_recording();                              // 7
int sys_set_live_video_size();                               // 12
int sys_update_sysinfo();                                    // 13
int sys_wdt_notify14(int a, int b);                          // 14
int sys_wdt_notify15(int a);                                 // 15
int sys_wdt_notify16(int a);                                 // 16
int sys_focus_cmd17();                                       // 17
int sys_focus_cmd18();                                       // 18
int sys_set_focus_position(int value);                       // 19
int sys_auto_focus(int value);                               // 20
int sys_get_record_list(int* count_out, void** list_out);    // 21; caller frees the list
int sys_notify22(int value);                                 // 22
int sys_factory_reset(int value);                            // 23
int sys_lens_calibration(int value);                         // 24
int sys_sleep_now(int value);                                // 25
int sys_reset_capture_event(int value);                      // 27
