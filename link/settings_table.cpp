// The settings image, its table of rows, its lock, and the conversions between the image and the
// link settings copy.
#include "link/settings_table.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/logger.h"

namespace settings {
namespace {

constexpr const char* kModule = "External_Calls";

// ---- checks on the table, so a slip in its transcription fails the build -----------------------

constexpr bool ids_unique() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].id == 0 || kRows[i].id > kSettingHighestId) return false;
    for (size_t j = i + 1; j < kRows.size(); ++j)
      if (kRows[i].id == kRows[j].id) return false;
  }
  return true;
}
static_assert(ids_unique());

constexpr bool fields_inside_and_apart() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    const settings_row& a = kRows[i];
    if (a.kind == field_kind::none) continue;
    if (a.width == 0 || size_t{a.offset} + a.width > kSysinfoSize) return false;
    for (size_t j = i + 1; j < kRows.size(); ++j) {
      const settings_row& b = kRows[j];
      if (b.kind == field_kind::none) continue;
      if (a.offset < b.offset + b.width && b.offset < a.offset + a.width) return false;
    }
  }
  return true;
}
static_assert(fields_inside_and_apart());

constexpr bool is_int_width(unsigned n) { return n == 1 || n == 2 || n == 4 || n == 8; }

constexpr bool marks_fit_kinds() {
  for (const settings_row& r : kRows) {
    switch (r.kind) {
      case field_kind::number:
        if (!is_int_width(r.size) || !is_int_width(r.var_size) || !is_int_width(r.width)) return false;
        if ((r.marks & (kUnderscore | kSaveOnly)) != 0) return false;
        if ((r.marks & kWholeField) != 0 && r.var_size != r.width) return false;
        break;
      case field_kind::text:
        if (r.size < 2 || r.width != r.size || (r.marks & (kPlusOne | kSwap34 | kWholeField)) != 0) return false;
        break;
      case field_kind::address:
        if (r.width != 4 || r.size != kAddressTextSize || r.marks != 0) return false;
        break;
      case field_kind::none:
        if (r.marks != 0) return false;
        break;
    }
  }
  return true;
}
static_assert(marks_fit_kinds());

// An index rather than a pointer: comparing pointers into the table is not a constant expression
// under the undefined-behaviour sanitizer.
constexpr size_t row_index(uint32_t id) {
  for (size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].id == id) return i;
  return kRows.size();
}

// The link settings must sit where the shared record's named fields are.
constexpr bool at(uint32_t id, size_t offset, size_t width) {
  size_t i = row_index(id);
  return i < kRows.size() && kRows[i].offset == offset && kRows[i].width == width;
}
static_assert(at(3, offsetof(sysinfo_t, SN_sornetport), sizeof(sysinfo_t::SN_sornetport)));
static_assert(at(4, offsetof(sysinfo_t, SN_sornetaddr), sizeof(sysinfo_t::SN_sornetaddr)));
static_assert(at(5, offsetof(sysinfo_t, SN_sornetdestaddr), sizeof(sysinfo_t::SN_sornetdestaddr)));
static_assert(at(6, offsetof(sysinfo_t, SN_commdelay), sizeof(sysinfo_t::SN_commdelay)));
static_assert(at(7, offsetof(sysinfo_t, SN_sornetsecuritycode), sizeof(sysinfo_t::SN_sornetsecuritycode)));
static_assert(at(8, offsetof(sysinfo_t, SN_rs485baudrate), sizeof(sysinfo_t::SN_rs485baudrate)));
static_assert(at(9, offsetof(sysinfo_t, SN_rs232baudrate), sizeof(sysinfo_t::SN_rs232baudrate)));
static_assert(at(10, offsetof(sysinfo_t, clock_sync_after_transfer), 1));
static_assert(at(12, offsetof(sysinfo_t, SN_sornetneighbouraddr), sizeof(sysinfo_t::SN_sornetneighbouraddr)));
static_assert(at(20, offsetof(sysinfo_t, net_dhcp), 1));
static_assert(at(21, offsetof(sysinfo_t, net_ipaddr), 4));
static_assert(at(22, offsetof(sysinfo_t, net_netmask), 4));
static_assert(at(23, offsetof(sysinfo_t, net_gateway), 4));
static_assert(at(24, offsetof(sysinfo_t, net_dns), 4));
static_assert(at(25, offsetof(sysinfo_t, web_port), 2));
static_assert(at(386, offsetof(sysinfo_t, gps_latitude), 8));
static_assert(at(387, offsetof(sysinfo_t, gps_longitude), 8));

// ---- the image ---------------------------------------------------------------------------------

settings_image_t g_image{};

// Size of the named variable of a setting, 0 when the setting has none (it lives in g_opaque).
constexpr size_t named_size(uint32_t id) {
  switch (id) {
    case 1: return sizeof(settings_image_t::fw_version);
    case 2: return sizeof(settings_image_t::serial_number);
    case 3: return sizeof(settings_image_t::SN_sornetport);
    case 4: return sizeof(settings_image_t::SN_sornetaddr);
    case 5: return sizeof(settings_image_t::SN_sornetdestaddr);
    case 6: return sizeof(settings_image_t::SN_commdelay);
    case 7: return sizeof(settings_image_t::SN_sornetsecuritycode);
    case 8: return sizeof(settings_image_t::SN_rs485baudrate);
    case 9: return sizeof(settings_image_t::SN_rs232baudrate);
    case 10: return sizeof(settings_image_t::clock_sync_after_transfer);
    case 12: return sizeof(settings_image_t::SN_sornetneighbouraddr);
    case 20: return sizeof(settings_image_t::net_dhcp);
    case 21: return sizeof(settings_image_t::net_ipaddr);
    case 22: return sizeof(settings_image_t::net_netmask);
    case 23: return sizeof(settings_image_t::net_gateway);
    case 24: return sizeof(settings_image_t::net_dns);
    case 25: return sizeof(settings_image_t::web_port);
    case 386: return sizeof(settings_image_t::gps_latitude);
    case 387: return sizeof(settings_image_t::gps_longitude);
    case 400: return sizeof(settings_image_t::date_year);
    case 401: return sizeof(settings_image_t::date_month);
    case 402: return sizeof(settings_image_t::date_day);
    case 403: return sizeof(settings_image_t::date_weekday);
    case 404: return sizeof(settings_image_t::date_hour);
    case 405: return sizeof(settings_image_t::date_minute);
    case 406: return sizeof(settings_image_t::date_second);
    default: return 0;
  }
}

constexpr bool named_sizes_match() {
  for (const settings_row& r : kRows)
    if (named_size(r.id) != 0 && named_size(r.id) != r.var_size) return false;
  return true;
}
static_assert(named_sizes_match());

void* named_var(uint32_t id) {
  settings_image_t& im = g_image;
  switch (id) {
    case 1: return im.fw_version;
    case 2: return &im.serial_number;
    case 3: return &im.SN_sornetport;
    case 4: return &im.SN_sornetaddr;
    case 5: return &im.SN_sornetdestaddr;
    case 6: return &im.SN_commdelay;
    case 7: return &im.SN_sornetsecuritycode;
    case 8: return &im.SN_rs485baudrate;
    case 9: return &im.SN_rs232baudrate;
    case 10: return &im.clock_sync_after_transfer;
    case 12: return &im.SN_sornetneighbouraddr;
    case 20: return &im.net_dhcp;
    case 21: return im.net_ipaddr;
    case 22: return im.net_netmask;
    case 23: return im.net_gateway;
    case 24: return im.net_dns;
    case 25: return &im.web_port;
    case 386: return &im.gps_latitude;
    case 387: return &im.gps_longitude;
    case 400: return &im.date_year;
    case 401: return &im.date_month;
    case 402: return &im.date_day;
    case 403: return &im.date_weekday;
    case 404: return &im.date_hour;
    case 405: return &im.date_minute;
    case 406: return &im.date_second;
    default: return nullptr;
  }
}

// Places of the other settings' variables in g_opaque, each number aligned to its width.
struct opaque_layout {
  std::array<uint16_t, kSettingCount> at{};
  size_t total = 0;
};
constexpr opaque_layout layout_opaque() {
  opaque_layout l;
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (named_size(kRows[i].id) != 0) continue;
    size_t align = kRows[i].kind == field_kind::number ? kRows[i].var_size : 1;
    l.total = (l.total + align - 1) / align * align;
    l.at[i] = static_cast<uint16_t>(l.total);
    l.total += kRows[i].var_size;
  }
  return l;
}
constexpr opaque_layout kOpaque = layout_opaque();
alignas(8) unsigned char g_opaque[kOpaque.total];

using entry_table = std::array<setting_entry, kSettingCount + 1>;

entry_table build_entries() {
  entry_table t{};
  for (size_t i = 0; i < kRows.size(); ++i) {
    const settings_row& r = kRows[i];
    void* var = named_var(r.id);
    if (var == nullptr) var = &g_opaque[kOpaque.at[i]];
    t[i] = {r.id, r.size, var, (r.id == 1 || r.id == 2) ? kSettingReadOnly : 0u};
  }
  t[kSettingCount] = {kSettingEndId, 0, nullptr, 0};
  return t;
}

const entry_table& entries() {
  static const entry_table table = build_entries();
  return table;
}

std::recursive_mutex g_lock;
link_config_t g_link_config{};
std::atomic<uint32_t> g_link_config_serial{0};

// ---- conversions -------------------------------------------------------------------------------

uint64_t read_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void write_le(unsigned char* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

uint64_t read_var(const void* var, size_t n) {
  switch (n) {
    case 1: { uint8_t v; std::memcpy(&v, var, 1); return v; }
    case 2: { uint16_t v; std::memcpy(&v, var, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, var, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, var, 8); return v; }
  }
}

void write_var(void* var, uint64_t v, size_t n) {
  switch (n) {
    case 1: { auto x = static_cast<uint8_t>(v); std::memcpy(var, &x, 1); break; }
    case 2: { auto x = static_cast<uint16_t>(v); std::memcpy(var, &x, 2); break; }
    case 4: { auto x = static_cast<uint32_t>(v); std::memcpy(var, &x, 4); break; }
    default: std::memcpy(var, &v, 8); break;
  }
}

uint64_t swap34(uint64_t v) { return v == 3 ? 4 : v == 4 ? 3 : v; }

// An address text as a terminated string, whatever the set-settings message left in the variable.
void address_text(const void* var, char (&out)[kAddressTextSize + 1]) {
  std::memcpy(out, var, kAddressTextSize);
  out[kAddressTextSize] = '\0';
}

void load_address(const unsigned char* field, char* text) {
  in_addr a{};
  std::memcpy(&a.s_addr, field, 4);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  std::memset(text, 0, kAddressTextSize);
  std::memcpy(text, buf, std::strlen(buf));
}

// Converts an address text into the field; a text that does not convert leaves the field as it is.
bool save_address(unsigned char* field, const void* var) {
  char text[kAddressTextSize + 1];
  address_text(var, text);
  in_addr a{};
  if (inet_aton(text, &a) == 0) return false;
  std::memcpy(field, &a.s_addr, 4);
  return true;
}

void load_row(const settings_row& r, void* var, const unsigned char* rec) {
  const unsigned char* field = rec + r.offset;
  switch (r.kind) {
    case field_kind::none:
      break;
    case field_kind::number: {
      uint64_t v = read_le(field, r.width < r.var_size ? r.width : r.var_size);
      if (r.marks & kPlusOne) v -= 1;
      if (r.marks & kSwap34) v = swap34(v);
      write_var(var, v, r.var_size);
      break;
    }
    case field_kind::text:
      // A save-only text (a secret) is never read back from the record: its variable keeps what
      // it holds, and an empty one is not written back either (save_row).
      if (r.marks & kSaveOnly) break;
      std::memset(var, 0, r.var_size);
      std::memcpy(var, field, strnlen(reinterpret_cast<const char*>(field), r.size - 1u));
      break;
    case field_kind::address:
      load_address(field, static_cast<char*>(var));
      break;
  }
}

void save_row(const settings_row& r, void* var, unsigned char* rec) {
  unsigned char* field = rec + r.offset;
  switch (r.kind) {
    case field_kind::none:
      break;
    case field_kind::number: {
      uint64_t v = read_var(var, r.var_size);
      if (r.marks & kPlusOne) v += 1;
      if (r.marks & kSwap34) v = swap34(v);
      write_le(field, v, r.width);
      break;
    }
    case field_kind::text: {
      char* s = static_cast<char*>(var);
      size_t n = strnlen(s, r.size - 1u);
      if ((r.marks & kSaveOnly) && n == 0) break;
      if (r.marks & kUnderscore)
        for (size_t i = 0; i < n; ++i)
          if (s[i] == ' ') s[i] = '_';
      std::memcpy(field, s, n);
      field[n] = '\0';
      break;
    }
    case field_kind::address:
      save_address(field, var);
      break;
  }
}

bool is_link_setting(uint32_t id) { return (id >= 3 && id <= 9) || id == 12; }
bool is_network_setting(uint32_t id) { return id >= 20 && id <= 24; }

void* var_of(uint32_t id) {
  for (const setting_entry& e : entries())
    if (e.id == id) return e.var;
  return nullptr;
}

const settings_row& row_of(uint32_t id) { return kRows[row_index(id)]; }

}  // namespace

void load_from(const sysinfo_t& rec) {
  std::lock_guard lock(g_lock);
  const auto* r = reinterpret_cast<const unsigned char*>(&rec);
  const entry_table& t = entries();
  settings_image_t& im = g_image;

  for (uint32_t id : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u}) load_row(row_of(id), var_of(id), r);

  g_link_config = {im.SN_sornetport,     im.SN_sornetsecuritycode, im.SN_commdelay,
                   im.SN_sornetaddr,     im.SN_sornetdestaddr,     im.SN_sornetneighbouraddr,
                   im.SN_rs485baudrate,  im.SN_rs232baudrate};
  g_link_config_serial.fetch_add(1, std::memory_order_release);

  LOG_LINE(kModule, kLogLevelInfo, "-------SORNET Port details from system_server-----\n");
  LOG_LINE(kModule, kLogLevelInfo, "SN_sornetport = %d\n", im.SN_sornetport);
  LOG_LINE(kModule, kLogLevelInfo, "SN_sornetaddr = %d\n", im.SN_sornetaddr);
  LOG_LINE(kModule, kLogLevelInfo, "SN_sornetdestaddr = %d\n", im.SN_sornetdestaddr);
  LOG_LINE(kModule, kLogLevelInfo, "SN_sornetneighbouraddr = %d\n", im.SN_sornetneighbouraddr);
  LOG_LINE(kModule, kLogLevelInfo, "SN_commdelay = %d\n", im.SN_commdelay);
  switch (im.SN_sornetport) {
    case kPortNone: LOG_LINE(kModule, kLogLevelInfo, "SN_sornetport is set to NONE\n"); break;
    case kPortRs485: LOG_LINE(kModule, kLogLevelInfo, "SN_rs485baudrate = %d\n", im.SN_rs485baudrate); break;
    case kPortRs232: LOG_LINE(kModule, kLogLevelInfo, "SN_rs232baudrate = %d\n", im.SN_rs232baudrate); break;
    case kPortEthernet: LOG_LINE(kModule, kLogLevelInfo, "SN_sornetport is set to Ethernet\n"); break;
    default: break;
  }

  load_row(row_of(20), &im.net_dhcp, r);
  if (im.net_dhcp != 0) {
    in_addr a{};
    char buf[INET_ADDRSTRLEN];
    auto put = [&](char* text) {
      inet_ntop(AF_INET, &a, buf, sizeof buf);
      std::memset(text, 0, kAddressTextSize);
      std::memcpy(text, buf, std::strlen(buf));
    };
    if (net_get_ifaddr("eth0", &a) == 0) put(im.net_ipaddr);
    if (net_get_netmask("eth0", &a) == 0) put(im.net_netmask);
    if (net_get_gateway(&a) == 0) put(im.net_gateway);
    net_get_dns(im.net_dns, sizeof im.net_dns);
  } else {
    for (uint32_t id : {21u, 22u, 23u, 24u}) load_row(row_of(id), var_of(id), r);
  }

  for (size_t i = 0; i < kRows.size(); ++i)
    if (!is_link_setting(kRows[i].id) && !is_network_setting(kRows[i].id)) load_row(kRows[i], t[i].var, r);
}

void save_to(sysinfo_t& rec) {
  std::lock_guard lock(g_lock);
  auto* r = reinterpret_cast<unsigned char*>(&rec);
  const entry_table& t = entries();
  const settings_image_t& im = g_image;

  for (uint32_t id : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u}) save_row(row_of(id), var_of(id), r);
  LOG_LINE(kModule, kLogLevelInfo, "RS485 = %d\n", im.SN_rs485baudrate);
  LOG_LINE(kModule, kLogLevelInfo, "RS232 = %d\n", im.SN_rs232baudrate);
  LOG_LINE(kModule, kLogLevelInfo, "sornet_port = %d\n", im.SN_sornetport);
  LOG_LINE(kModule, kLogLevelInfo, "sornet_addr = %d\n", im.SN_sornetaddr);
  LOG_LINE(kModule, kLogLevelInfo, "sornet_destaddr = %d\n", im.SN_sornetdestaddr);
  LOG_LINE(kModule, kLogLevelInfo, "sornet_neighbouraddr = %d\n", im.SN_sornetneighbouraddr);
  LOG_LINE(kModule, kLogLevelInfo, "sornet_comm_delay = %d\n", im.SN_commdelay);
  LOG_LINE(kModule, kLogLevelInfo, "rs485_baudrate = %d\n", im.SN_rs485baudrate);
  LOG_LINE(kModule, kLogLevelInfo, "rs232_baudrate = %d\n", im.SN_rs232baudrate);

  save_row(row_of(20), var_of(20), r);
  save_address(r + row_of(21).offset, im.net_ipaddr);
  struct {
    uint32_t id;
    const char* label;
  } const reported[] = {{22, "inet_aton()-netmask: "}, {23, "inet_aton()-gateway: "}, {24, "inet_aton()-dns: "}};
  for (const auto& a : reported) {
    errno = 0;
    if (!save_address(r + row_of(a.id).offset, var_of(a.id)))
      std::fprintf(stderr, "%s%s\n", a.label, std::strerror(errno != 0 ? errno : EINVAL));
  }

  for (size_t i = 0; i < kRows.size(); ++i)
    if (!is_link_setting(kRows[i].id) && !is_network_setting(kRows[i].id)) save_row(kRows[i], t[i].var, r);
}

}  // namespace settings

std::recursive_mutex& settings_mutex() { return settings::g_lock; }

settings_image_t& settings_image() { return settings::g_image; }

std::span<const setting_entry> settings_table() { return settings::entries(); }

const setting_entry* settings_find(uint32_t id) {
  for (const setting_entry& e : settings::entries()) {
    if (e.id == kSettingEndId) break;
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool settings_write_only(uint32_t id) {
  const size_t i = settings::row_index(id);
  return i < settings::kRows.size() && (settings::kRows[i].marks & settings::kSaveOnly) != 0;
}

link_config_t settings_link_config() {
  std::lock_guard lock(settings::g_lock);
  return settings::g_link_config;
}

uint32_t settings_link_config_serial() {
  return settings::g_link_config_serial.load(std::memory_order_acquire);
}
