// The settings image against an in-process record with the link settings layout: the round trip of
// every row, the marks, the link configuration and the lookups the settings messages use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "link/External_Calls.h"
#include "link/settings_table.h"

namespace {

using settings::field_kind;
using settings::kRows;
using settings::settings_row;

using record = std::array<unsigned char, kSysinfoSize>;

sysinfo_t& as_sysinfo(record& r) { return *reinterpret_cast<sysinfo_t*>(r.data()); }

const settings_row& row(uint32_t id) {
  for (const settings_row& r : kRows)
    if (r.id == id) return r;
  ADD_FAILURE() << "no row " << id;
  return kRows[0];
}

void* var(uint32_t id) {
  const setting_entry* e = settings_find(id);
  EXPECT_NE(e, nullptr) << id;
  return e ? e->var : nullptr;
}

template <typename T>
T get(uint32_t id) {
  T v;
  std::memcpy(&v, var(id), sizeof v);
  return v;
}

template <typename T>
void set(uint32_t id, T v) {
  std::memcpy(var(id), &v, sizeof v);
}

std::string text_of(uint32_t id) { return std::string(static_cast<const char*>(var(id))); }

void set_text(uint32_t id, const char* s) {
  std::memset(var(id), 0, settings_find(id)->size);
  std::memcpy(var(id), s, std::strlen(s));
}

// A record every row can carry unchanged: varied bytes everywhere, but texts terminated within
// their field (with varied bytes after the terminator), no spaces where saving turns them into
// underscores, and numbers within the range of their setting where the field is wider.
record varied_record(uint32_t seed) {
  record r;
  uint32_t x = seed;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return static_cast<unsigned char>(x >> 24);
  };
  for (auto& b : r) b = next();
  for (const settings_row& row : kRows) {
    unsigned char* f = r.data() + row.offset;
    switch (row.kind) {
      case field_kind::text: {
        size_t len = next() % row.width;
        for (size_t i = 0; i < len; ++i) f[i] = static_cast<unsigned char>('!' + next() % 94);
        f[len] = 0;
        break;
      }
      case field_kind::number:
        if (row.width > row.var_size)
          for (size_t i = row.var_size; i < row.width; ++i) f[i] = 0;
        break;
      default:
        break;
    }
  }
  r[offsetof(sysinfo_t, net_dhcp)] = 0;  // stored addresses, not the host's
  return r;
}

// The table as the settings messages walk it: 377 rows, each number once and none past 555, the end
// row last and only there, read-only exactly on the firmware version and the serial number.
TEST(SettingsTable, RowsAreUniqueAndEndWithTheEndRow) {
  std::span<const setting_entry> t = settings_table();
  ASSERT_EQ(t.size(), 378u);
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    const setting_entry& e = t[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ", setting " << e.id);
    EXPECT_TRUE(e.id >= 1 && e.id <= 555);
    EXPECT_TRUE(seen.insert(e.id).second) << "listed twice";
    EXPECT_GT(e.size, 0u);
    EXPECT_LT(e.size, kSettingReadOnly) << "the size must not reach the read-only bit of a get reply's entry";
    EXPECT_NE(e.var, nullptr);
    EXPECT_EQ(e.flags, (e.id == 1 || e.id == 2) ? kSettingReadOnly : 0u);
  }
  EXPECT_EQ(t.back().id, kSettingEndId);
  EXPECT_EQ(t.back().size, 0u);
  EXPECT_EQ(t.back().var, nullptr);
  // Spot checks of the datalogger's order across the table's groups.
  EXPECT_EQ(t[0].id, 1u);
  EXPECT_EQ(t[12].id, 20u);
  EXPECT_EQ(t[39].id, 64u);  // listed before 57
  EXPECT_EQ(t[40].id, 57u);
  EXPECT_EQ(t[84].id, 119u);
  EXPECT_EQ(t[85].id, 130u);
  EXPECT_EQ(t[148].id, 368u);  // after 196, ahead of 200
  EXPECT_EQ(t[355].id, 448u);
  EXPECT_EQ(t[356].id, 400u);  // the date rows after the network groups
  EXPECT_EQ(t[375].id, 534u);
  EXPECT_EQ(t[376].id, 555u);
}

// Each row's variable holds at least the setting's size, and no two variables share a byte.
TEST(SettingsTable, VariablesDoNotOverlap) {
  std::vector<std::pair<uintptr_t, uintptr_t>> spans;
  for (size_t i = 0; i < kSettingCount; ++i) {
    const setting_entry& e = settings_table()[i];
    const size_t var_size = row(e.id).var_size;
    EXPECT_GE(var_size, e.size) << e.id;
    auto a = reinterpret_cast<uintptr_t>(e.var);
    spans.emplace_back(a, a + var_size);
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

TEST(SettingsTable, FindWalksToTheEndRow) {
  struct {
    uint32_t id;
    bool found;
    uint32_t size;
  } const cases[] = {
      {1, true, 8},     {2, true, 2},      {6, true, 2},    {21, true, 19},  {242, true, 255},
      {372, true, 2},   {403, true, 1},    {555, true, 1},  {13, false, 0},  {0, false, 0},
      {556, false, 0},  {kSettingEndId, false, 0},
  };
  for (const auto& c : cases) {
    const setting_entry* e = settings_find(c.id);
    EXPECT_EQ(e != nullptr, c.found) << c.id;
    if (e) {
      EXPECT_EQ(e->size, c.size) << c.id;
    }
  }
  // Every row is found as itself, and every number between and after the rows finds nothing.
  std::span<const setting_entry> t = settings_table();
  std::set<uint32_t> ids;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    EXPECT_EQ(settings_find(t[i].id), &t[i]) << t[i].id;
    ids.insert(t[i].id);
  }
  for (uint32_t id = 0; id <= 1024; ++id)
    if (ids.count(id) == 0) {
      EXPECT_EQ(settings_find(id), nullptr) << id;
    }
}

// The rows against the documented layout of the record: a few rows by hand, and the repeated
// groups whose places follow a rule.
TEST(SettingsTable, RowsSitWhereTheRecordKeepsThem) {
  struct Spot {
    uint32_t id;
    field_kind kind;
    uint16_t offset, width, size;
    uint8_t marks;
  };
  std::vector<Spot> want = {
      {6, field_kind::number, 5014, 1, 2, 0},           {21, field_kind::address, 712, 4, 19, 0},
      {64, field_kind::text, 1584, 33, 33, 0},          {81, field_kind::text, 0, 33, 33, 0},
      {100, field_kind::number, 7721, 1, 1, settings::kPlusOne},
      {118, field_kind::number, 7744, 4, 1, 0},         {119, field_kind::text, 7668, 33, 33, settings::kSaveOnly},
      {201, field_kind::number, 7944, 4, 2, 0},         {242, field_kind::text, 6897, 255, 255, 0},
      {281, field_kind::number, 5054, 1, 1, settings::kSwap34},
      {286, field_kind::text, 5315, 33, 33, settings::kUnderscore},
      {416, field_kind::address, 9092, 4, 19, 0},       {514, field_kind::text, 9862, 256, 256, 0},
      {555, field_kind::number, 10740, 1, 1, 0},
  };
  for (uint16_t k = 0; k < 10; ++k) {
    want.push_back({321u + k, field_kind::text, static_cast<uint16_t>(35 + 67 * k), 33, 33, 0});
    want.push_back({331u + k, field_kind::text, static_cast<uint16_t>(68 + 67 * k), 33, 33, 0});
    want.push_back({341u + k, field_kind::number, static_cast<uint16_t>(101 + 67 * k), 1, 1, 0});
  }
  const uint32_t triples[15] = {371, 375, 379, 383, 455, 460, 465, 470, 475, 480, 485, 490, 495, 500, 505};
  for (uint16_t k = 0; k < 15; ++k) {
    want.push_back({triples[k], field_kind::text, static_cast<uint16_t>(8236 + 56 * k), 33, 33, 0});
    want.push_back({triples[k] + 1, field_kind::number, static_cast<uint16_t>(8216 + 56 * k), 4, 2,
                   settings::kWholeField});
    want.push_back({triples[k] + 2, field_kind::number, static_cast<uint16_t>(8220 + 56 * k), 4, 2,
                   settings::kWholeField});
  }
  for (const Spot& w : want) {
    const settings_row& r = row(w.id);
    EXPECT_EQ(r.kind, w.kind) << w.id;
    EXPECT_EQ(r.offset, w.offset) << w.id;
    EXPECT_EQ(r.width, w.width) << w.id;
    EXPECT_EQ(r.size, w.size) << w.id;
    EXPECT_EQ(r.marks, w.marks) << w.id;
  }
}

// Load then save leaves every byte of the record as it was, and every row is written by the save:
// a record whose row fields (a text's characters and terminator) were scrambled comes back equal
// to the original.
TEST(SettingsRoundTrip, EveryRowComesBackByteIdentical) {
  for (uint32_t seed : {1u, 77u, 4242u}) {
    record original = varied_record(seed);
    settings::load_from(as_sysinfo(original));

    record out = original;
    for (const settings_row& r : kRows) {
      if (r.kind == field_kind::none || (r.marks & settings::kSaveOnly)) continue;
      size_t n = r.width;
      if (r.kind == field_kind::text) n = std::strlen(reinterpret_cast<const char*>(original.data() + r.offset)) + 1;
      std::memset(out.data() + r.offset, 0xEE, n);
    }
    settings::save_to(as_sysinfo(out));
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], original[i]) << "seed " << seed << ", byte " << i;
  }
}

struct NumberCase {
  const char* legend;
  uint32_t id;
  std::vector<unsigned char> field;  // record bytes at the row's offset, as loaded
  uint64_t value;                    // the setting after loading
  uint64_t saved_value;              // put into the setting before saving
  std::vector<unsigned char> saved;  // record bytes after saving
};

TEST(SettingsMarks, NumbersFollowTheirMarksBothWays) {
  const NumberCase cases[] = {
      {"+1: stored 0 is 255, saved back as 0", 100, {0x00}, 255, 255, {0x00}},
      {"+1: stored 6 is 5", 103, {0x06}, 5, 9, {0x0A}},
      {"s34: 4 stored is 3", 281, {0x04}, 3, 3, {0x04}},
      {"s34: 3 stored is 4", 301, {0x03}, 4, 4, {0x03}},
      {"s34: others unchanged", 281, {0x05}, 5, 0, {0x00}},
      {"w2/1: low byte zero-extended, saved as its low byte", 6, {0xC8}, 200, 0x1234, {0x34}},
      {"w1/4: low byte, saved zero-extended", 118, {0x07, 0xAA, 0xBB, 0xCC}, 7, 9, {0x09, 0, 0, 0}},
      {"w2/4: low two bytes, saved zero-extended", 201, {0x34, 0x12, 0x99, 0x88}, 0x1234, 0xBEEF,
       {0xEF, 0xBE, 0, 0}},
      {"w2/4 whole: the variable carries all four bytes", 372, {0x11, 0x22, 0x33, 0x44}, 0x2211, 0x5566,
       {0x66, 0x55, 0x33, 0x44}},
      {"w8: eight bytes little-endian", 386, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull, 42,
       {42, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.legend);
    const settings_row& r = row(c.id);
    record rec = varied_record(3);
    std::memcpy(rec.data() + r.offset, c.field.data(), c.field.size());
    const unsigned char after = rec[r.offset + r.width];  // the next byte must never be touched
    settings::load_from(as_sysinfo(rec));

    uint64_t loaded = 0;
    std::memcpy(&loaded, var(c.id), settings_find(c.id)->size);
    EXPECT_EQ(loaded, c.value);

    std::memcpy(var(c.id), &c.saved_value, settings_find(c.id)->size);
    settings::save_to(as_sysinfo(rec));
    EXPECT_EQ(std::vector<unsigned char>(rec.begin() + r.offset, rec.begin() + r.offset + r.width), c.saved);
    EXPECT_EQ(rec[r.offset + r.width], after);
  }
}

TEST(SettingsMarks, SpacesBecomeUnderscoresInTheRecordAndTheSetting) {
  record rec = varied_record(5);
  settings::load_from(as_sysinfo(rec));
  set_text(286, "North gate");
  set_text(30, "North gate");  // unmarked text keeps its space
  settings::save_to(as_sysinfo(rec));
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + row(286).offset), "North_gate");
  EXPECT_EQ(text_of(286), "North_gate");
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + row(30).offset), "North gate");
}

TEST(SettingsMarks, SaveOnlyTextIsNeverReadAndOnlyWrittenWhenSet) {
  for (uint32_t id : {119u, 159u, 196u, 229u}) {
    record rec = varied_record(6);
    char* field = reinterpret_cast<char*>(rec.data() + row(id).offset);
    std::strcpy(field, "stored-secret");

    set_text(id, "");
    settings::load_from(as_sysinfo(rec));
    EXPECT_EQ(text_of(id), "") << id << ": the stored text is never read into the setting";
    settings::save_to(as_sysinfo(rec));
    EXPECT_STREQ(field, "stored-secret") << id << ": an empty save-only text must not wipe the stored one";

    set_text(id, "new");
    settings::save_to(as_sysinfo(rec));
    EXPECT_STREQ(field, "new") << id;

    // A load leaves the setting as it is: not zeroed, not replaced by the stored text.
    set_text(id, "kept");
    std::strcpy(field, "other");
    settings::load_from(as_sysinfo(rec));
    EXPECT_EQ(text_of(id), "kept") << id;
    settings::save_to(as_sysinfo(rec));
    EXPECT_STREQ(field, "kept") << id;
    set_text(id, "");
  }
}

TEST(SettingsTexts, StayInsideTheirFieldAndVariable) {
  record rec = varied_record(7);
  const settings_row& r = row(32);  // t33 at 858, 33 at 891 follows
  std::memset(rec.data() + r.offset, 'x', r.width);  // no terminator in the record
  settings::load_from(as_sysinfo(rec));
  EXPECT_EQ(text_of(32), std::string(32, 'x'));

  std::memset(var(32), 'y', r.size);  // a full-width value from the set-settings message
  const std::vector<unsigned char> next(rec.begin() + row(33).offset, rec.begin() + row(33).offset + 33);
  settings::save_to(as_sysinfo(rec));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + r.offset)), std::string(32, 'y'));
  EXPECT_EQ(std::vector<unsigned char>(rec.begin() + row(33).offset, rec.begin() + row(33).offset + 33), next);
}

TEST(SettingsAddresses, StoredAddressesAreDottedTextsBothWays) {
  record rec = varied_record(8);
  const unsigned char ip[4] = {192, 168, 1, 2};
  const unsigned char mask[4] = {255, 255, 255, 0};
  const unsigned char other[4] = {10, 1, 2, 3};
  std::memcpy(rec.data() + 712, ip, 4);
  std::memcpy(rec.data() + 728, mask, 4);
  std::memcpy(rec.data() + row(416).offset, other, 4);
  settings::load_from(as_sysinfo(rec));
  EXPECT_EQ(text_of(21), "192.168.1.2");
  EXPECT_EQ(text_of(22), "255.255.255.0");
  EXPECT_EQ(text_of(416), "10.1.2.3");

  set_text(21, "10.0.0.1");
  set_text(22, "not-an-address");
  set_text(416, "also wrong");
  testing::internal::CaptureStderr();
  settings::save_to(as_sysinfo(rec));
  const std::string err = testing::internal::GetCapturedStderr();
  const unsigned char want_ip[4] = {10, 0, 0, 1};
  EXPECT_EQ(std::memcmp(rec.data() + 712, want_ip, 4), 0);
  EXPECT_EQ(std::memcmp(rec.data() + 728, mask, 4), 0) << "a text that does not convert leaves the field";
  EXPECT_EQ(std::memcmp(rec.data() + row(416).offset, other, 4), 0);
  EXPECT_NE(err.find("inet_aton()-netmask: "), std::string::npos) << err;
  EXPECT_EQ(err.find("inet_aton()-gateway: "), std::string::npos) << err;
}

TEST(SettingsLinkConfig, LoadHandsOverTheLinkSettings) {
  record rec = varied_record(9);
  sysinfo_t& s = as_sysinfo(rec);
  s.SN_sornetport = kPortRs232;
  s.SN_sornetaddr = 1001;
  s.SN_sornetdestaddr = 2002;
  s.SN_commdelay = 7;
  s.SN_sornetsecuritycode = 0xBEEF;
  s.SN_sornetneighbouraddr = 3003;
  s.SN_rs485baudrate = 2;
  s.SN_rs232baudrate = 4;
  const uint32_t before = settings_link_config_serial();
  settings::load_from(s);
  EXPECT_EQ(settings_link_config_serial(), before + 1);
  const link_config_t c = settings_link_config();
  EXPECT_EQ(c.port, kPortRs232);
  EXPECT_EQ(c.own_addr, 1001u);
  EXPECT_EQ(c.dest_addr, 2002u);
  EXPECT_EQ(c.comm_delay, 7u);
  EXPECT_EQ(c.security_code, 0xBEEF);
  EXPECT_EQ(c.neighbour_addr, 3003u);
  EXPECT_EQ(c.rs485_baud, 2);
  EXPECT_EQ(c.rs232_baud, 4);
  std::lock_guard lock(settings_mutex());
  EXPECT_EQ(settings_image().SN_commdelay, 7);
  EXPECT_EQ(settings_image().SN_sornetsecuritycode, 0xBEEF);
}

}  // namespace
