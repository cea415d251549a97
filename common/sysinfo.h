// Layouts of the shared records published by system_server: sysinfo (key 14073, also the layout of
// sornet's link settings copy, key 41405) and sysinfo_local (key 14074).
//
// Only the fields the programs use by name are declared; the opaque_N bytes belong to
// system_server (sornet's settings table reaches some of them by offset). Little-endian, no lock:
// read a field when needed and take the value as found. Text fields may arrive unterminated from a
// peer, so read them only through field_text().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Fixes the byte layout of two records that separate processes map at once, so that a field name
// means the same offset in each of them. The opaque arrays fill the gaps between named fields, and
// the static_asserts stop the build when an edit or compiler padding moves one. Programs read
// numbers straight from the mapping, while text goes through the two helpers at the end, one for
// reading and one for writing.
inline constexpr int kSysinfoKey = 14073;
inline constexpr int kSysinfoLocalKey = 14074;
inline constexpr int kLinkSettingsKey = 41405;
// Both sizes appear again as literals in the sizeof asserts below, so they have to change
// together.
inline constexpr size_t kSysinfoSize = 10744;
inline constexpr size_t kSysinfoLocalSize = 2632;

// Holds only byte-sized members, so the compiler adds no padding: 405 + 257 + 257 + 1 = 920. It
// can therefore start at any offset in the enclosing record.
struct image_settings_t {
  uint8_t opaque_0[405];
  char artist[257];
  char comment[257];
  uint8_t opaque_1[1];
};
static_assert(offsetof(image_settings_t, artist) == 405);
static_assert(offsetof(image_settings_t, comment) == 662);
static_assert(sizeof(image_settings_t) == 920);

struct sysinfo_t {
  uint8_t opaque_0[708];
  uint8_t net_dhcp;
  // Brings net_ipaddr to 708 + 1 + 3 = 712, a multiple of 4 as a uint32_t needs.
  uint8_t opaque_1[3];
  uint32_t net_ipaddr;
  // Each of the four addresses takes 16 bytes, 4 named and 12 not, so they start at 712, 728, 744
  // and 760.
  uint8_t opaque_2[12];
  uint32_t net_netmask;
  uint8_t opaque_3[12];
  uint32_t net_gateway;
  uint8_t opaque_4[12];
  uint32_t net_dns;
  uint8_t opaque_5[12];
  uint16_t web_port;
  // web_port ends at 778, and 778 + 4214 = 4992, where the next named field starts.
  uint8_t opaque_6[4214];
  uint8_t clock_sync_after_transfer;
  uint8_t opaque_7[13];
  uint8_t SN_rs232baudrate;
  uint8_t SN_rs485baudrate;
  uint8_t SN_sornetport;
  // Stands where the compiler would pad anyway to align the uint16_t that follows; opaque_9 does
  // the same.
  uint8_t opaque_8[1];
  uint16_t SN_sornetaddr;
  uint16_t SN_sornetdestaddr;
  uint8_t SN_commdelay;
  uint8_t opaque_9[1];
  uint16_t SN_sornetsecuritycode;
  uint16_t SN_sornetneighbouraddr;
  // Two blocks of 920 bytes run from 5020 to 6860, and opaque_10 carries on to 7992.
  image_settings_t image_settings[2];
  uint8_t opaque_10[1132];
  int32_t time_to_set[7];
  uint8_t opaque_11[160];
  int32_t wb_red_gain;
  int32_t wb_green_gain;
  int32_t wb_blue_gain;
  int32_t wb_colour_temp;
  // Ends at 8196 + 2492 = 10688, a multiple of 8, so that the doubles need no hidden padding in
  // front of them.
  uint8_t opaque_12[2492];
  double gps_latitude;
  double gps_longitude;
  double gps_altitude;
  double gps_img_direction;
  double gps_dest_bearing;
  uint8_t gps_altitude_below;
  char gps_img_direction_ref;
  uint8_t opaque_13[1];
  char gps_dest_bearing_ref;
  // Takes the size from 10732 to 10744, also a multiple of 8, which leaves no padding at the tail.
  uint8_t opaque_14[12];
};
// Every named field has its own check, so the first one to fail points at the gap just before it
// as the count to correct.
static_assert(offsetof(sysinfo_t, net_dhcp) == 708);
static_assert(offsetof(sysinfo_t, net_ipaddr) == 712);
static_assert(offsetof(sysinfo_t, net_netmask) == 728);
static_assert(offsetof(sysinfo_t, net_gateway) == 744);
static_assert(offsetof(sysinfo_t, net_dns) == 760);
static_assert(offsetof(sysinfo_t, web_port) == 776);
static_assert(offsetof(sysinfo_t, clock_sync_after_transfer) == 4992);
static_assert(offsetof(sysinfo_t, SN_rs232baudrate) == 5006);
static_assert(offsetof(sysinfo_t, SN_rs485baudrate) == 5007);
static_assert(offsetof(sysinfo_t, SN_sornetport) == 5008);
static_assert(offsetof(sysinfo_t, SN_sornetaddr) == 5010);
static_assert(offsetof(sysinfo_t, SN_sornetdestaddr) == 5012);
static_assert(offsetof(sysinfo_t, SN_commdelay) == 5014);
static_assert(offsetof(sysinfo_t, SN_sornetsecuritycode) == 5016);
static_assert(offsetof(sysinfo_t, SN_sornetneighbouraddr) == 5018);
static_assert(offsetof(sysinfo_t, image_settings) == 5020);
static_assert(offsetof(sysinfo_t, time_to_set) == 7992);
static_assert(offsetof(sysinfo_t, wb_red_gain) == 8180);
static_assert(offsetof(sysinfo_t, wb_green_gain) == 8184);
static_assert(offsetof(sysinfo_t, wb_blue_gain) == 8188);
static_assert(offsetof(sysinfo_t, wb_colour_temp) == 8192);
static_assert(offsetof(sysinfo_t, gps_latitude) == 10688);
static_assert(offsetof(sysinfo_t, gps_longitude) == 10696);
static_assert(offsetof(sysinfo_t, gps_altitude) == 10704);
static_assert(offsetof(sysinfo_t, gps_img_direction) == 10712);
static_assert(offsetof(sysinfo_t, gps_dest_bearing) == 10720);
static_assert(offsetof(sysinfo_t, gps_altitude_below) == 10728);
static_assert(offsetof(sysinfo_t, gps_img_direction_ref) == 10729);
static_assert(offsetof(sysinfo_t, gps_dest_bearing_ref) == 10731);
static_assert(sizeof(sysinfo_t) == 10744);

struct sysinfo_local_t {
  uint8_t opaque_0[2];
  uint16_t serial_number;
  char model_text[32];
  uint8_t opaque_1[552];
  // One buffer serves both directions: sys_store_log_entry fills it before its request, and
  // sys_read_log_entry copies it out after the reply. Another request can overwrite it, so it is
  // no lasting store.
  uint8_t log_entry[176];
  uint8_t opaque_2[48];
  uint8_t defroster;
  uint8_t opaque_3[12];
  // Starts at the odd offset 825, which a char array allows. The four banners follow one another
  // at steps of 256 and end at 1849.
  char still_banner1[256];
  char still_banner2[256];
  char video_banner1[256];
  char video_banner2[256];
  uint8_t opaque_4[257];
  uint8_t link_activity;
  // Brings the status words to 2107 + 33 = 2140, a multiple of 4.
  uint8_t opaque_5[33];
  uint32_t camera_status_b;
  uint32_t camera_status_a;
  uint8_t opaque_6[32];
  uint8_t sensor_mode;
  uint8_t opaque_7[1];
  uint8_t camera_status_c;
  uint8_t opaque_8[3];
  // The flags lie in memory in the order 2, 0, 1, 3, just as camera_status_b precedes
  // camera_status_a. Sorting them by name would break the layout.
  uint8_t camera_flag_2;
  uint8_t camera_flag_0;
  uint8_t camera_flag_1;
  uint8_t sensor_settle_flag;
  uint8_t opaque_9[2];
  uint8_t camera_flag_3;
  uint8_t opaque_10[7];
  float temperature;
  float humidity;
  uint8_t opaque_11[308];
  uint32_t sensor_red_gain;
  uint32_t sensor_green_gain;
  uint32_t sensor_blue_gain;
  int32_t sensor_exposure;
  int32_t sensor_exposure_prev;
  int32_t sensor_gain;
  int32_t sensor_gain_prev;
  int32_t exposure_stable_count;
  int32_t sensor_brightness;
  uint8_t exposure_done;
  uint8_t exposure_stable;
  uint8_t opaque_12[25];
  uint8_t exposure_go;
  uint8_t opaque_13[12];
  int32_t ipipe_wb_gain[4];
  int32_t ipipe_digital_gain;
  // Moves the doubles from 2612 to 2616, a multiple of 8. Declaring the bytes keeps the offset the
  // same even where the compiler aligns a double to 4.
  uint8_t opaque_14[4];
  double ndvi_average;
  double vegetation_percent;
};
static_assert(offsetof(sysinfo_local_t, serial_number) == 2);
static_assert(offsetof(sysinfo_local_t, model_text) == 4);
static_assert(offsetof(sysinfo_local_t, log_entry) == 588);
static_assert(offsetof(sysinfo_local_t, defroster) == 812);
static_assert(offsetof(sysinfo_local_t, still_banner1) == 825);
static_assert(offsetof(sysinfo_local_t, still_banner2) == 1081);
static_assert(offsetof(sysinfo_local_t, video_banner1) == 1337);
static_assert(offsetof(sysinfo_local_t, video_banner2) == 1593);
static_assert(offsetof(sysinfo_local_t, link_activity) == 2106);
static_assert(offsetof(sysinfo_local_t, camera_status_b) == 2140);
static_assert(offsetof(sysinfo_local_t, camera_status_a) == 2144);
static_assert(offsetof(sysinfo_local_t, sensor_mode) == 2180);
static_assert(offsetof(sysinfo_local_t, camera_status_c) == 2182);
static_assert(offsetof(sysinfo_local_t, camera_flag_2) == 2186);
static_assert(offsetof(sysinfo_local_t, camera_flag_0) == 2187);
static_assert(offsetof(sysinfo_local_t, camera_flag_1) == 2188);
static_assert(offsetof(sysinfo_local_t, sensor_settle_flag) == 2189);
static_assert(offsetof(sysinfo_local_t, camera_flag_3) == 2192);
static_assert(offsetof(sysinfo_local_t, temperature) == 2200);
static_assert(offsetof(sysinfo_local_t, humidity) == 2204);
static_assert(offsetof(sysinfo_local_t, sensor_red_gain) == 2516);
static_assert(offsetof(sysinfo_local_t, sensor_green_gain) == 2520);
static_assert(offsetof(sysinfo_local_t, sensor_blue_gain) == 2524);
static_assert(offsetof(sysinfo_local_t, sensor_exposure) == 2528);
static_assert(offsetof(sysinfo_local_t, sensor_exposure_prev) == 2532);
static_assert(offsetof(sysinfo_local_t, sensor_gain) == 2536);
static_assert(offsetof(sysinfo_local_t, sensor_gain_prev) == 2540);
static_assert(offsetof(sysinfo_local_t, exposure_stable_count) == 2544);
static_assert(offsetof(sysinfo_local_t, sensor_brightness) == 2548);
static_assert(offsetof(sysinfo_local_t, exposure_done) == 2552);
static_assert(offsetof(sysinfo_local_t, exposure_stable) == 2553);
static_assert(offsetof(sysinfo_local_t, exposure_go) == 2579);
static_assert(offsetof(sysinfo_local_t, ipipe_wb_gain) == 2592);
static_assert(offsetof(sysinfo_local_t, ipipe_digital_gain) == 2608);
static_assert(offsetof(sysinfo_local_t, ndvi_average) == 2616);
static_assert(offsetof(sysinfo_local_t, vegetation_percent) == 2624);
static_assert(sizeof(sysinfo_local_t) == 2632);


// The text held in a fixed-width field, never reaching past the field when it is unterminated.
template <size_t N>
inline std::string_view field_text(const char (&field)[N]) {
  // The search stops after N bytes, so a 32-byte field without a terminator gives a view of all
  // 32. The view points into the field itself: a later write by another process shows through, and
  // it must not outlive the mapping.
  const void* nul = std::memchr(field, '\0', N);
  return std::string_view(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : N);
}

// Copies text into a fixed-width field: at most N-1 characters, always terminated.
template <size_t N>
inline void field_set_text(char (&field)[N], std::string_view text) {
  // One byte is kept back for the terminator, so a 257-byte field takes up to 256 characters and
  // longer text is cut without notice.
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  // N - n is at least 1, which guarantees the terminator. Clearing the whole rest also wipes
  // older, longer text: two characters in a 32-byte field are followed by 30 zero bytes.
  std::memset(field + n, 0, N - n);
}
