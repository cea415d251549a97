// Client of system_server's link request queue (key 41405) and the link settings copy (same key,
// sysinfo layout); also maps sysinfo_local (key 14074). Used by sornet only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sysinfo.h"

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
inline constexpr size_t kSornetTextMax = 128;  // room a caller gives sornet_get_tx_file/_name

int sornet_msg_init(int key, int client_id);
int sornet_msg_exit();
sysinfo_t* sornet_msg_get_sysinfo();              // the link settings copy
sysinfo_local_t* sornet_msg_get_sysinfo_local();

int sornet_restore_defaults();                    // 1
int sornet_read_settings();                       // 2
int sornet_store_settings();                      // 3
int sornet_update_time();                         // 4
int sornet_get_tx_file(char* text_out);           // 5; text_out null or room for 128 bytes
int sornet_get_tx_name(char* text_out);           // 6; as 5
int sornet_set_tx_status(int32_t status);         // 7
int sornet_report_activity();                     // 8
