// The records of the camera's message queues (logger, system_server's request, watchdog and shutdown
// queues, the link request queue): keys, layouts and command ids, shared by the programs, the
// stand-in peers and the tools. Records only: the clients are in the *_msg_drv.h headers.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- logger queue
inline constexpr int kLoggerKey = 19167;

// The record on the logger queue: 560 bytes on the target, whose long is 32-bit. On a 64-bit host
// the leading type is the queue's 8-byte long; the 556-byte body after it keeps its layout.
struct log_msg {
  long type;
  char text[512];
  char module[32];
  int32_t tv_sec;
  int32_t tv_usec;
  int32_t level;
};
inline constexpr int kLogMsgBodySize = 556;
// The host's 8-byte long pads the struct's tail; the body ends at the last field.
static_assert(offsetof(log_msg, text) == sizeof(long));
static_assert(offsetof(log_msg, level) + sizeof(int32_t) - offsetof(log_msg, text) == kLogMsgBodySize);
static_assert(offsetof(log_msg, module) - offsetof(log_msg, text) == 512);
static_assert(offsetof(log_msg, level) - offsetof(log_msg, text) == 552);

// Levels of a log line, as the log process files them. Module labels (the text before ':' in a line)
// are part of the log interface too: operators filter on them, so they stay as they are.
inline constexpr int kLogLevelError = 1;       // errors and failed requests
inline constexpr int kLogLevelMilestone = 2;   // start and end of a still capture
inline constexpr int kLogLevelInfo = 3;        // progress and diagnostics
inline constexpr size_t kLogTextMax = 511;    // characters of a line kept in the record
inline constexpr size_t kLogModuleMax = 31;   // characters of the module name kept

// ---- system_server's request, watchdog and shutdown queues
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

inline constexpr int kShutdownMsgKey = 41406;

namespace shutdown_cmd {
inline constexpr int32_t stop_captures = 8;
inline constexpr int32_t resume_captures = 9;
inline constexpr int32_t shutdown_system = 10;
inline constexpr int32_t reboot = 11;
}  // namespace shutdown_cmd

// ---- link request queue
inline constexpr int kSornetMsgKey = 41405;

// The record of the link request queue: 144 bytes on the target, whose long is 32-bit. On a 64-bit
// host the leading type is the queue's 8-byte long; the 140-byte body after it keeps its layout.
struct sornet_msg {
  long type;
  int32_t cmd;
  uint8_t src;
  uint8_t pad[3];
  char data[128];
  int32_t result;
};
inline constexpr int kSornetMsgBodySize = 140;
inline constexpr int kSornetMsgSize = kSornetMsgBodySize + 4;  // as the target counts it (Msg_Send)
// The host's 8-byte long pads the struct's tail; the body ends at the last field.
static_assert(offsetof(sornet_msg, cmd) == sizeof(long));
static_assert(offsetof(sornet_msg, result) + sizeof(int32_t) - offsetof(sornet_msg, cmd) ==
              kSornetMsgBodySize);
static_assert(offsetof(sornet_msg, src) - offsetof(sornet_msg, cmd) == 4);
static_assert(offsetof(sornet_msg, data) - offsetof(sornet_msg, cmd) == 8);
static_assert(offsetof(sornet_msg, result) - offsetof(sornet_msg, cmd) == 136);

// Command ids of the link request queue.
namespace sornet_cmd {
inline constexpr int32_t restore_defaults = 1;
inline constexpr int32_t read_settings = 2;
inline constexpr int32_t store_settings = 3;
inline constexpr int32_t update_time = 4;
inline constexpr int32_t get_tx_file = 5;
inline constexpr int32_t get_tx_name = 6;
inline constexpr int32_t set_tx_status = 7;
inline constexpr int32_t report_activity = 8;
}  // namespace sornet_cmd

// system_server's answer to a successful settings request (1 to 3) and to the clock request (4).
inline constexpr int32_t kSornetSettingsResult = 10744;
inline constexpr int32_t kSornetTimeResult = 44;
inline constexpr size_t kSornetTextMax = 128;  // the data field; room a caller gives for a text
