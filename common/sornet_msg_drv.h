// Client of system_server's link request queue (key 41405) and the link settings copy (same key,
// sysinfo layout); also maps sysinfo_local (key 14074). Used by sornet only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/queue_records.h"
#include "common/sysinfo.h"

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
