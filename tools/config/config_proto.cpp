// Device-configuration requests and replies as the configuration tool builds and reads them.
#include "config_proto.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/settings_table.h"

namespace orva_config {

namespace {

constexpr size_t kFullHeader = 10;
constexpr size_t kShortHeader = 3;
// Link state of the requests this tool sends in full frames; the camera's reply repeats it.
constexpr uint8_t kRequestLinkState = 10;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::vector<uint8_t> header(const Addressing& a, uint8_t type, uint8_t tran) {
  std::vector<uint8_t> b;
  if (a.short_frames) {
    b = {0xF0, type, tran};
  } else {
    const uint16_t cam = a.camera & 0xFFF, own = a.own & 0xFFF;
    b = {static_cast<uint8_t>((kRequestLinkState << 4) | (cam >> 8)), static_cast<uint8_t>(cam & 0xFF),
         static_cast<uint8_t>(own >> 8), static_cast<uint8_t>(own & 0xFF),
         static_cast<uint8_t>(cam >> 8), static_cast<uint8_t>(cam & 0xFF),
         static_cast<uint8_t>(own >> 8), static_cast<uint8_t>(own & 0xFF),
         type, tran};
  }
  put16(b, a.security);
  return b;
}

enum class Shown { number, text, real };

Shown shown_as(uint16_t id) {
  if (id == 1) return Shown::text;
  if (id == 386 || id == 387) return Shown::real;
  for (const settings::settings_row& r : settings::kRows) {
    if (r.id != id) continue;
    return r.kind == settings::field_kind::text || r.kind == settings::field_kind::address ? Shown::text
                                                                                          : Shown::number;
  }
  return Shown::number;
}

// The size of setting id in the table, 0 when the table has no such setting.
uint16_t table_size(uint16_t id) {
  for (const settings::settings_row& r : settings::kRows)
    if (r.id == id) return r.size;
  return 0;
}

}  // namespace

uint8_t expected_reply(Action a) {
  switch (a) {
    case Action::commit: return 1;
    case Action::cancel: return 3;
    case Action::factory_reset: return 5;
    case Action::keep_open: return 6;
    case Action::close: return 4;
  }
  return 0;
}

const char* action_message(Action a) {
  switch (a) {
    case Action::commit: return "committed: the camera stores the settings and restarts its link";
    case Action::cancel: return "cancelled: the changes not committed are dropped";
    case Action::factory_reset: return "factory defaults restored (commit to store them; the port is kept)";
    case Action::keep_open: return "configuration period kept open for another 40 seconds";
    case Action::close: return "configuration period closed without storing";
  }
  return "";
}

std::string outcome_message(uint8_t outcome) {
  switch (outcome) {
    case kConfigStored: return "stored (commit to keep it)";
    case kConfigNoSuchSetting: return "refused: no such setting";
    case kConfigTooLong: return "refused: value too long for the setting";
    case kConfigReadOnly: return "refused: read-only setting";
    default: return "refused: unknown outcome " + std::to_string(outcome);
  }
}

std::vector<uint8_t> get_request(const Addressing& a, uint8_t tran, uint16_t first, uint16_t last) {
  std::vector<uint8_t> b = header(a, kConfigGetSettings, tran);
  put16(b, first);
  put16(b, last);
  return b;
}

std::vector<uint8_t> set_request(const Addressing& a, uint8_t tran, std::span<const SetEntry> entries) {
  std::vector<uint8_t> b = header(a, kConfigSetSettings, tran);
  for (const SetEntry& e : entries) {
    put16(b, e.id);
    put16(b, static_cast<uint16_t>(e.value.size()));
    b.insert(b.end(), e.value.begin(), e.value.end());
  }
  return b;
}

std::vector<uint8_t> control_request(const Addressing& a, uint8_t tran, Action action) {
  std::vector<uint8_t> b = header(a, kConfigControl, tran);
  b.push_back(static_cast<uint8_t>(action));
  return b;
}

std::optional<std::vector<uint8_t>> reply_body(const Addressing& a, uint8_t type, uint8_t tran,
                                               std::span<const uint8_t> p) {
  const uint8_t reply_type = static_cast<uint8_t>(type | 0x80);
  if (a.short_frames) {
    if (p.size() < kShortHeader || (p[0] >> 4) != 15 || p[1] != reply_type || p[2] != tran) return std::nullopt;
    return std::vector<uint8_t>(p.begin() + kShortHeader, p.end());
  }
  if (p.size() < kFullHeader || (p[0] >> 4) != kRequestLinkState) return std::nullopt;
  const uint16_t src_node = static_cast<uint16_t>(((p[6] & 0x0F) << 8) | p[7]);
  if (src_node != (a.camera & 0xFFF) || p[8] != reply_type || p[9] != tran) return std::nullopt;
  return std::vector<uint8_t>(p.begin() + kFullHeader, p.end());
}

std::optional<GetReply> parse_get_reply(std::span<const uint8_t> b) {
  static constexpr uint8_t kLead[] = {0x01, 0x00, 0x47, 0x00, 0x00};
  if (b.size() < sizeof kLead + 1 || std::memcmp(b.data(), kLead, sizeof kLead) != 0) return std::nullopt;
  GetReply r{b[5] != 0, {}};
  size_t pos = sizeof kLead + 1;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return std::nullopt;
    Setting s;
    s.id = get16(&b[pos]);
    const uint16_t sf = get16(&b[pos + 2]);
    s.read_only = (sf & kSettingReadOnly) != 0;
    s.size = static_cast<uint16_t>(sf & ~kSettingReadOnly);
    pos += 4;
    if (b.size() - pos < s.size) return std::nullopt;
    s.value.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + s.size));
    pos += s.size;
    r.settings.push_back(std::move(s));
  }
  return r;
}

std::optional<std::vector<Outcome>> parse_set_reply(std::span<const uint8_t> b) {
  if (b.empty() || b[0] != 0x01 || (b.size() - 1) % 3 != 0) return std::nullopt;
  std::vector<Outcome> out;
  for (size_t pos = 1; pos < b.size(); pos += 3) out.push_back({get16(&b[pos]), b[pos + 2]});
  return out;
}

std::string_view setting_name(uint16_t id) {
  switch (id) {
    case 1: return "fw_version";
    case 2: return "serial_number";
    case 3: return "SN_sornetport";
    case 4: return "SN_sornetaddr";
    case 5: return "SN_sornetdestaddr";
    case 6: return "SN_commdelay";
    case 7: return "SN_sornetsecuritycode";
    case 8: return "SN_rs485baudrate";
    case 9: return "SN_rs232baudrate";
    case 10: return "clock_sync_after_transfer";
    case 12: return "SN_sornetneighbouraddr";
    case 20: return "net_dhcp";
    case 21: return "net_ipaddr";
    case 22: return "net_netmask";
    case 23: return "net_gateway";
    case 24: return "net_dns";
    case 25: return "web_port";
    case 386: return "gps_latitude";
    case 387: return "gps_longitude";
    case 400: return "date_year";
    case 401: return "date_month";
    case 402: return "date_day";
    case 403: return "date_weekday";
    case 404: return "date_hour";
    case 405: return "date_minute";
    case 406: return "date_second";
    default: return "";
  }
}

std::string format_value(const Setting& s) {
  const std::vector<uint8_t>& v = s.value;
  switch (shown_as(s.id)) {
    case Shown::text: {
      std::string t;
      for (uint8_t c : v) {
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7F && c != '\\') {
          t.push_back(static_cast<char>(c));
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", c);
          t += esc;
        }
      }
      return t;
    }
    case Shown::real:
      if (v.size() == sizeof(double)) {
        double d;
        std::memcpy(&d, v.data(), sizeof d);  // stored order, as the camera holds it
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.10g", d);
        return buf;
      }
      break;
    case Shown::number:
      break;
  }
  uint64_t n = 0;
  if (v.size() == 2 || v.size() == 4) {
    for (uint8_t c : v) n = (n << 8) | c;
  } else if (v.size() <= 8) {
    for (size_t k = v.size(); k-- > 0;) n = (n << 8) | v[k];
  } else {
    std::string hex;
    for (uint8_t c : v) {
      char h[4];
      std::snprintf(h, sizeof h, "%02x", c);
      hex += h;
    }
    return hex;
  }
  return std::to_string(n);
}

Parsed parse_value(uint16_t id, std::string_view text) {
  Parsed p;
  const uint16_t size = table_size(id);
  const Shown shown = shown_as(id);
  if (shown == Shown::text) {
    p.value.assign(text.begin(), text.end());
    p.value.push_back(0);
    if (size != 0 && p.value.size() > size) {
      p.error = "text of " + std::to_string(text.size()) + " characters does not fit setting " + std::to_string(id) +
                " (at most " + std::to_string(size - 1) + ")";
    }
    return p;
  }
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  if (shown == Shown::real) {
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || errno != 0) {
      p.error = "'" + s + "' is not a number";
      return p;
    }
    p.value.resize(sizeof d);
    std::memcpy(p.value.data(), &d, sizeof d);
    return p;
  }
  // Settings the table does not know are sent as 2-byte numbers; the camera refuses them.
  const uint16_t width = size == 0 ? 2 : size;
  const unsigned long long n = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || s[0] == '-' || *end != '\0' || errno != 0) {
    p.error = "'" + s + "' is not a number";
    return p;
  }
  if (width < 8 && n >> (8 * width) != 0) {
    p.error = "'" + s + "' does not fit the " + std::to_string(width) + "-byte setting " + std::to_string(id);
    return p;
  }
  if (width == 2 || width == 4) {
    for (int k = width - 1; k >= 0; --k) p.value.push_back(static_cast<uint8_t>(n >> (8 * k)));
  } else {
    for (int k = 0; k < width; ++k) p.value.push_back(static_cast<uint8_t>(n >> (8 * k)));
  }
  return p;
}

}  // namespace orva_config
