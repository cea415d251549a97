// orva-sysinfo's field table against the documented offsets, and its parsing of values.
#include "tools/sysinfo/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/sysinfo.h"

namespace {

using sysinfo_fields::Layout;

TEST(SysinfoFields, NamesReachTheDocumentedBytes) {
  struct Case {
    const char* name;
    Layout layout;
    size_t offset, width;
  } cases[] = {
      {"net_dhcp", Layout::sysinfo, 708, 1},       {"net_dns", Layout::sysinfo, 760, 4},
      {"web_port", Layout::sysinfo, 776, 2},       {"SN_sornetport", Layout::sysinfo, 5008, 1},
      {"SN_sornetneighbouraddr", Layout::sysinfo, 5018, 2},
      {"image_settings.0.artist", Layout::sysinfo, 5425, 257},
      {"image_settings.1.artist", Layout::sysinfo, 5425 + 920, 257},
      {"image_settings.1.comment", Layout::sysinfo, 5682 + 920, 257},
      {"time_to_set.0", Layout::sysinfo, 7992, 4}, {"time_to_set.6", Layout::sysinfo, 8016, 4},
      {"wb_colour_temp", Layout::sysinfo, 8192, 4}, {"gps_longitude", Layout::sysinfo, 10696, 8},
      {"gps_dest_bearing_ref", Layout::sysinfo, 10731, 1},
      {"serial_number", Layout::local, 2, 2},      {"model_text", Layout::local, 4, 32},
      {"video_banner2", Layout::local, 1593, 256}, {"sensor_mode", Layout::local, 2180, 1},
      {"humidity", Layout::local, 2204, 4},        {"ipipe_wb_gain.3", Layout::local, 2604, 4},
      {"vegetation_percent", Layout::local, 2624, 8},
  };
  for (const Case& c : cases) {
    const auto* f = sysinfo_fields::find(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->layout, c.layout) << c.name;
    EXPECT_EQ(f->offset, c.offset) << c.name;
    EXPECT_EQ(f->width, c.width) << c.name;
  }
  for (const auto& f : sysinfo_fields::all())
    EXPECT_LE(f.offset + f.width, f.layout == Layout::sysinfo ? kSysinfoSize : kSysinfoLocalSize) << f.name;
}

// Every row of the table: found by its own name, as wide as its type stores, and apart from the
// other fields of its record.
TEST(SysinfoFields, EveryFieldIsFoundByNameAndFitsItsType) {
  auto type_width = [](sysinfo_fields::Type t) -> size_t {
    using T = sysinfo_fields::Type;
    switch (t) {
      case T::u8: case T::ch: return 1;
      case T::u16: return 2;
      case T::u32: case T::i32: case T::f32: case T::ipv4: return 4;
      case T::f64: return 8;
      case T::text: return 0;
    }
    return 0;
  };
  std::vector<std::pair<size_t, size_t>> spans[2];
  for (const auto& f : sysinfo_fields::all()) {
    EXPECT_EQ(sysinfo_fields::find(f.name), &f) << f.name;
    if (f.type == sysinfo_fields::Type::text) {
      EXPECT_GE(f.width, 2u) << f.name << ": room for a character and the terminator";
    } else {
      EXPECT_EQ(f.width, type_width(f.type)) << f.name;
    }
    spans[f.layout == Layout::sysinfo ? 0 : 1].emplace_back(f.offset, f.offset + f.width);
  }
  for (auto& s : spans) {
    std::sort(s.begin(), s.end());
    for (size_t i = 1; i < s.size(); ++i) EXPECT_LE(s[i - 1].second, s[i].first) << "field at " << s[i].first;
  }
}

TEST(SysinfoFields, ValuesAreCheckedBeforeTheyAreStored) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* shown;  // format() after the store, when ok
  } cases[] = {
      {"sensor_mode", "0", true, "0"},
      {"sensor_mode", "256", false, nullptr},
      {"sensor_mode", "1x", false, nullptr},
      {"web_port", "8080", true, "8080"},
      {"wb_colour_temp", "-1", true, "-1"},
      {"net_gateway", "192.168.10.254", true, "192.168.10.254"},
      {"net_gateway", "192.168.10", false, nullptr},
      {"gps_latitude", "-33.8568", true, "-33.8568"},
      {"gps_latitude", "north", false, nullptr},
      {"gps_img_direction_ref", "M", true, "M"},
      {"gps_img_direction_ref", "MT", false, nullptr},
      {"model_text", "ORVA5-2.4.1", true, "ORVA5-2.4.1"},
      {"model_text", "0123456789012345678901234567890", true, "0123456789012345678901234567890"},
      {"model_text", "01234567890123456789012345678901", false, nullptr},
  };
  for (const Case& c : cases) {
    const auto* f = sysinfo_fields::find(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    std::vector<uint8_t> record(kSysinfoSize, 0x5A);
    std::vector<uint8_t> before = record;
    std::string error;
    EXPECT_EQ(sysinfo_fields::parse(*f, c.text, record.data(), &error), c.ok) << c.name << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(sysinfo_fields::format(*f, record.data()), c.shown) << c.name;
      // Nothing outside the field changed.
      size_t changed_outside = 0;
      for (size_t i = 0; i < record.size(); ++i)
        changed_outside += (i < f->offset || i >= f->offset + f->width) && record[i] != before[i];
      EXPECT_EQ(changed_outside, 0u) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
      EXPECT_EQ(record, before) << c.name << " " << c.text;
    }
  }
}

TEST(SysinfoFields, UnterminatedTextIsShownOnlyToTheFieldEnd) {
  const auto* f = sysinfo_fields::find("model_text");
  std::vector<uint8_t> record(kSysinfoLocalSize, 'Q');
  EXPECT_EQ(sysinfo_fields::format(*f, record.data()), std::string(32, 'Q'));
}

}  // namespace
