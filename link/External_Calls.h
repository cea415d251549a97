// sornet's settings image (settings by number), its link configuration, and the values read from
// the system at start-up: firmware version, FRAM serial number, live network addresses.
//
// The image is private to the daemon: settings_load fills it from the link settings copy kept by
// system_server, settings_save writes it back. Both threads of the daemon use it (the main loop's
// settings messages, the transfer worker's reload), so every use goes through settings_mutex().
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

// One row of the settings table: the setting number, its size in bytes, its variable in the image
// and its flags. A 2-byte setting may live in a wider variable (the low-order bytes come first).
struct setting_entry {
  uint32_t id;
  uint32_t size;
  void* var;
  uint32_t flags;
};

inline constexpr uint32_t kSettingReadOnly = 0x4000;    // refused by the set-settings message
inline constexpr uint32_t kSettingEndId = 0xFFFFFFFF;   // id of the row that ends the table
inline constexpr size_t kSettingCount = 377;            // rows before the end row
inline constexpr uint32_t kSettingHighestId = 555;
inline constexpr size_t kAddressTextSize = 19;          // IPv4 settings 21-24 and the other address rows

// Link ports (setting 3).
inline constexpr uint8_t kPortNone = 0;
inline constexpr uint8_t kPortRs485 = 1;
inline constexpr uint8_t kPortRs232 = 2;
inline constexpr uint8_t kPortEthernet = 3;

// What the link layer runs on; rebuilt by every settings_load.
struct link_config_t {
  uint8_t port;             // setting 3
  uint16_t security_code;   // setting 7
  uint32_t comm_delay;      // setting 6, seconds
  uint32_t own_addr;        // setting 4
  uint32_t dest_addr;       // setting 5
  uint32_t neighbour_addr;  // setting 12; 0 = none, send straight to dest_addr
  uint8_t rs485_baud;       // setting 8, baud-rate code
  uint8_t rs232_baud;       // setting 9, baud-rate code
};

// The settings with a meaning in this system, by the names of their log labels. The opaque
// settings live beside them in the image and are reached only through the table.
struct settings_image_t {
  char fw_version[8];                  // 1, read-only
  uint16_t serial_number;              // 2, read-only
  uint8_t SN_sornetport;               // 3
  uint16_t SN_sornetaddr;              // 4
  uint16_t SN_sornetdestaddr;          // 5
  uint16_t SN_commdelay;               // 6
  uint16_t SN_sornetsecuritycode;      // 7
  uint8_t SN_rs485baudrate;            // 8
  uint8_t SN_rs232baudrate;            // 9
  uint8_t clock_sync_after_transfer;   // 10
  uint16_t SN_sornetneighbouraddr;     // 12
  uint8_t net_dhcp;                    // 20
  char net_ipaddr[kAddressTextSize];   // 21
  char net_netmask[kAddressTextSize];  // 22
  char net_gateway[kAddressTextSize];  // 23
  char net_dns[kAddressTextSize];      // 24
  uint16_t web_port;                   // 25
  double gps_latitude;                 // 386
  double gps_longitude;                // 387
  // Date and time to set, 400-406: filled from the local time or the datalogger's clock,
  // written by the set-settings message, sent to system_server on commit.
  uint16_t date_year;                  // 400
  uint16_t date_month;                 // 401
  uint16_t date_day;                   // 402
  uint8_t date_weekday;                // 403, weekday + 1
  uint16_t date_hour;                  // 404
  uint16_t date_minute;                // 405
  uint16_t date_second;                // 406
};

// The lock of the image. Hold it around each settings message and around any read of
// settings_image() or of a row's variable. Recursive, so that a message handler holding it may
// call settings_save, settings_reload or settings_restore_defaults, which take it themselves.
std::recursive_mutex& settings_mutex();

// The image's named settings; only under settings_mutex().
settings_image_t& settings_image();

// All kSettingCount rows in order, followed by the end row (id kSettingEndId).
std::span<const setting_entry> settings_table();
// The row of setting id, walking from the start to the end row; nullptr when there is none.
const setting_entry* settings_find(uint32_t id);
// True for the settings that are only ever written (secrets): they are never read back.
bool settings_write_only(uint32_t id);

// The link configuration handed over by the last settings_load (a copy, taken under the lock).
link_config_t settings_link_config();
// Bumped by every settings_load, so the main loop sees a reload done by the worker thread and
// hands the new configuration to the frame layer.
uint32_t settings_link_config_serial();

// Fill the image from the link settings copy and hand over the link configuration.
void settings_load();
// Write the image into the link settings copy and have system_server store it: 0 or -1.
int settings_save();
// Have system_server read the settings from FRAM, then settings_load (even when that failed).
void settings_reload();
// Have system_server restore the defaults, then settings_load; the port setting keeps its value.
void settings_restore_defaults();

// Setting 1 from /etc/fwversion.txt: 0 or -1.
int read_fw_version();
// Setting 2 from the FRAM on /dev/i2c-0: 0 or -1.
int fram_read_serial();

// Live network values. Addresses are in network byte order.
int net_get_ifaddr(const char* ifname, struct in_addr* addr);
int net_get_netmask(const char* ifname, struct in_addr* mask);
// 0 with *gw set when the route-table line is an up route via a gateway, else -1.
int net_search_gateway(const char* line, struct in_addr* gw);
int net_get_gateway(struct in_addr* gw);
// The first name server of /etc/resolv.conf into text (cap bytes, terminated): 0 or -1. The text is
// emptied when the file has no usable name-server line and left as it was when it cannot be opened.
int net_get_dns(char* text, size_t cap);
