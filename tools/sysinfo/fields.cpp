// Table of the named fields of the shared records, built from the record layouts themselves.
#include "fields.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/sysinfo.h"

namespace sysinfo_fields {
namespace {

#define S(field, type) {#field, Layout::sysinfo, offsetof(sysinfo_t, field), sizeof(sysinfo_t::field), Type::type}
#define L(field, type) \
  {#field, Layout::local, offsetof(sysinfo_local_t, field), sizeof(sysinfo_local_t::field), Type::type}
#define IMG(i, field)                                                                                  \
  {"image_settings." #i "." #field, Layout::sysinfo,                                                   \
   offsetof(sysinfo_t, image_settings) + (i) * sizeof(image_settings_t) + offsetof(image_settings_t, field), \
   sizeof(image_settings_t::field), Type::text}
#define ARR(rec, layout, prefix, field, i, type) \
  {prefix #i, Layout::layout, offsetof(rec, field) + (i) * sizeof(int32_t), sizeof(int32_t), Type::type}

constexpr Field kFields[] = {
    S(net_dhcp, u8),
    S(net_ipaddr, ipv4),
    S(net_netmask, ipv4),
    S(net_gateway, ipv4),
    S(net_dns, ipv4),
    S(web_port, u16),
    S(clock_sync_after_transfer, u8),
    S(SN_rs232baudrate, u8),
    S(SN_rs485baudrate, u8),
    S(SN_sornetport, u8),
    S(SN_sornetaddr, u16),
    S(SN_sornetdestaddr, u16),
    S(SN_commdelay, u8),
    S(SN_sornetsecuritycode, u16),
    S(SN_sornetneighbouraddr, u16),
    IMG(0, artist),
    IMG(0, comment),
    IMG(1, artist),
    IMG(1, comment),
    ARR(sysinfo_t, sysinfo, "time_to_set.", time_to_set, 0, i32),
    ARR(sysinfo_t, sysinfo, "time_to_set.", time_to_set, 1, i32),
    ARR(sysinfo_t, sysinfo, "time_to_set.", time_to_set, 2, i32),
    ARR(sysinfo_t, sysinfo, "time_to_set.", time_to_set, 3, i32),
    ARR(sysinfo_t, sysinfo, "time_to_set.", time_to_set, 4, i32),
    ARR(sysinfo_t, sysinfo, "time_to_set.", time_to_set, 5, i32),
    ARR(sysinfo_t, sysinfo, "time_to_set.", time_to_set, 6, i32),
    S(wb_red_gain, i32),
    S(wb_green_gain, i32),
    S(wb_blue_gain, i32),
    S(wb_colour_temp, i32),
    S(gps_latitude, f64),
    S(gps_longitude, f64),
    S(gps_altitude, f64),
    S(gps_img_direction, f64),
    S(gps_dest_bearing, f64),
    S(gps_altitude_below, u8),
    S(gps_img_direction_ref, ch),
    S(gps_dest_bearing_ref, ch),
    L(serial_number, u16),
    L(model_text, text),
    L(defroster, u8),
    L(still_banner1, text),
    L(still_banner2, text),
    L(video_banner1, text),
    L(video_banner2, text),
    L(link_activity, u8),
    L(camera_status_b, u32),
    L(camera_status_a, u32),
    L(sensor_mode, u8),
    L(camera_status_c, u8),
    L(camera_flag_2, u8),
    L(camera_flag_0, u8),
    L(camera_flag_1, u8),
    L(sensor_settle_flag, u8),
    L(camera_flag_3, u8),
    L(temperature, f32),
    L(humidity, f32),
    L(sensor_red_gain, u32),
    L(sensor_green_gain, u32),
    L(sensor_blue_gain, u32),
    L(sensor_exposure, i32),
    L(sensor_exposure_prev, i32),
    L(sensor_gain, i32),
    L(sensor_gain_prev, i32),
    L(exposure_stable_count, i32),
    L(sensor_brightness, i32),
    L(exposure_done, u8),
    L(exposure_stable, u8),
    L(exposure_go, u8),
    ARR(sysinfo_local_t, local, "ipipe_wb_gain.", ipipe_wb_gain, 0, i32),
    ARR(sysinfo_local_t, local, "ipipe_wb_gain.", ipipe_wb_gain, 1, i32),
    ARR(sysinfo_local_t, local, "ipipe_wb_gain.", ipipe_wb_gain, 2, i32),
    ARR(sysinfo_local_t, local, "ipipe_wb_gain.", ipipe_wb_gain, 3, i32),
    L(ipipe_digital_gain, i32),
    L(ndvi_average, f64),
    L(vegetation_percent, f64),
};

#undef S
#undef L
#undef IMG
#undef ARR

template <typename T>
T load(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
  return v;
}

template <typename T>
void store(void* record, size_t offset, T v) {
  std::memcpy(static_cast<char*>(record) + offset, &v, sizeof v);
}

bool parse_integer(std::string_view text, long long lo, long long hi, long long* out) {
  std::string s(text);
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

std::span<const Field> all() { return kFields; }

const Field* find(std::string_view name) {
  for (const Field& f : kFields)
    if (name == f.name) return &f;
  return nullptr;
}

std::string format(const Field& f, const void* record) {
  char buf[64];
  switch (f.type) {
    case Type::u8: return std::to_string(load<uint8_t>(record, f.offset));
    case Type::u16: return std::to_string(load<uint16_t>(record, f.offset));
    case Type::u32: return std::to_string(load<uint32_t>(record, f.offset));
    case Type::i32: return std::to_string(load<int32_t>(record, f.offset));
    case Type::f32: std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(load<float>(record, f.offset))); return buf;
    case Type::f64: std::snprintf(buf, sizeof buf, "%.10g", load<double>(record, f.offset)); return buf;
    case Type::ch: {
      char c = load<char>(record, f.offset);
      return c == '\0' ? std::string() : std::string(1, c);
    }
    case Type::ipv4: {
      in_addr a{load<uint32_t>(record, f.offset)};
      return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
    }
    case Type::text: {
      const char* p = static_cast<const char*>(record) + f.offset;
      return std::string(p, strnlen(p, f.width));
    }
  }
  return {};
}

bool parse(const Field& f, std::string_view text, void* record, std::string* error) {
  long long v = 0;
  auto integer = [&](long long lo, long long hi) {
    if (parse_integer(text, lo, hi, &v)) return true;
    *error = "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  };
  switch (f.type) {
    case Type::u8:
      if (!integer(0, 255)) return false;
      store<uint8_t>(record, f.offset, static_cast<uint8_t>(v));
      return true;
    case Type::u16:
      if (!integer(0, 65535)) return false;
      store<uint16_t>(record, f.offset, static_cast<uint16_t>(v));
      return true;
    case Type::u32:
      if (!integer(0, std::numeric_limits<uint32_t>::max())) return false;
      store<uint32_t>(record, f.offset, static_cast<uint32_t>(v));
      return true;
    case Type::i32:
      if (!integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())) return false;
      store<int32_t>(record, f.offset, static_cast<int32_t>(v));
      return true;
    case Type::f32:
    case Type::f64: {
      std::string s(text);
      char* end = nullptr;
      errno = 0;
      double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      if (s.empty() || *end != '\0' || errno != 0 || !std::isfinite(d)) {
        *error = "expected a number";
        return false;
      }
      if (f.type == Type::f32) store<float>(record, f.offset, static_cast<float>(d));
      else store<double>(record, f.offset, d);
      return true;
    }
    case Type::ch:
      if (text.size() > 1) {
        *error = "expected one character";
        return false;
      }
      store<char>(record, f.offset, text.empty() ? '\0' : text[0]);
      return true;
    case Type::ipv4: {
      in_addr a{};
      if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) {
        *error = "expected an IPv4 address";
        return false;
      }
      store<uint32_t>(record, f.offset, a.s_addr);
      return true;
    }
    case Type::text: {
      if (text.size() > f.width - 1 || text.find('\0') != std::string_view::npos) {
        *error = "text longer than " + std::to_string(f.width - 1) + " characters";
        return false;
      }
      char* p = static_cast<char*>(record) + f.offset;
      std::memcpy(p, text.data(), text.size());
      std::memset(p + text.size(), 0, f.width - text.size());
      return true;
    }
  }
  return false;
}

}  // namespace sysinfo_fields
