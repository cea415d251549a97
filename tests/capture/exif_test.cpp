// EXIF segment: read back by exiftool and by a small TIFF walker that follows the written offsets.
#include "capture/encode/exif.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/capture/exiftool_tags.h"

namespace {

// Checks the EXIF segment in two independent ways. Records holds the two shared records with known
// values, sources() wraps them for the writer, and segment() captures the written bytes in memory.
// From there parse() walks the TIFF directories by their stored offsets, and find(), text() and
// rationals() pick out entries to compare. The last test puts the same segment in front of a real
// JPEG and lets exiftool read the file back. Expected values throughout depend on the numbers set
// in Records, so a change there must be carried into the tests.
struct Records {
  std::unique_ptr<sysinfo_t> si = std::make_unique<sysinfo_t>();
  std::unique_ptr<sysinfo_local_t> sl = std::make_unique<sysinfo_local_t>();
  Records() {
    std::memset(si.get(), 0, sizeof *si);
    std::memset(sl.get(), 0, sizeof *sl);
    sl->serial_number = 42;
    field_set_text(sl->model_text, "ORVA5-2.4.1");
    // Record 1 is filled because sources() selects index 1 by default; record 0 stays zeroed for
    // the tests that write their own texts into it.
    field_set_text(si->image_settings[1].artist, "Field station");
    field_set_text(si->image_settings[1].comment, "Mast 3 looking south");
    si->gps_latitude = -33.75;
    si->gps_longitude = 115.5;
    si->gps_altitude = 1562.25;
    si->gps_altitude_below = 0;
    si->gps_img_direction = 135.5;
    si->gps_img_direction_ref = 'T';
    si->gps_dest_bearing = 140.125;
    si->gps_dest_bearing_ref = 'M';
    sl->temperature = 21.5f;
    sl->humidity = 48.0f;
    sl->ndvi_average = 0.4321;
    sl->vegetation_percent = 37.4;
    sl->camera_flag_0 = 1;
    sl->camera_flag_3 = 9;
    sl->camera_status_a = 0x11;
    sl->camera_status_b = 0x22;
    sl->camera_status_c = 3;
    sl->ipipe_wb_gain[0] = 300;
    sl->ipipe_wb_gain[1] = 256;
    sl->ipipe_wb_gain[2] = 257;
    sl->ipipe_wb_gain[3] = 350;
    sl->ipipe_digital_gain = 340;
    sl->sensor_red_gain = 0x1A0;
    sl->sensor_green_gain = 0x100;
    sl->sensor_blue_gain = 0x160;
    sl->sensor_exposure = 1200;
    sl->sensor_brightness = 70;
    sl->sensor_gain = 64;
  }
  // The result borrows pointers into this object, so the Records must outlive every use of the
  // sources made from it.
  ExifSources sources(uint32_t w = 2592, uint32_t h = 1984, int32_t index = 1, int ndvi = 0) const {
    ExifSources s{};
    s.sysinfo = si.get();
    s.sysinfo_local = sl.get();
    s.image_settings_index = index;
    s.width = w;
    s.height = h;
    s.ndvi_flag = ndvi;
    // Years in a tm count from 1900 and months from 0, so 126 and 11 become the 2026:12 that the
    // date checks expect.
    s.now.tm_year = 126;
    s.now.tm_mon = 11;
    s.now.tm_mday = 15;
    s.now.tm_hour = 9;
    s.now.tm_min = 5;
    s.now.tm_sec = 7;
    return s;
  }
};

std::vector<uint8_t> segment(const ExifSources& s) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  writeJpegExif(f, s);
  // Closing the stream flushes it and makes buf and len final, so it has to come before the copy.
  // The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

// One directory entry. The raw value field is kept next to the resolved bytes because it holds
// either the data itself or an offset to it, and some tests check which.
struct Entry {
  uint16_t type;
  uint32_t count;
  uint32_t value;
  std::vector<uint8_t> data;  // value bytes, wherever they are stored
};
using Directory = std::vector<std::pair<uint16_t, Entry>>;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift, since shifting a byte of 0x80 or more by
// 24 would reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Bytes per element for the TIFF types SHORT, LONG and RATIONAL; other types are counted as one
// byte each, which fits BYTE, ASCII and UNDEFINED.
size_t typeSize(uint16_t type) {
  switch (type) {
    case 3: return 2;
    case 4: return 4;
    case 5: return 8;
    default: return 1;
  }
}

// Reads one directory of the TIFF structure that starts at tiff, bounded by its length.
Directory readDir(const uint8_t* tiff, size_t tiff_len, uint32_t offset) {
  Directory d;
  EXPECT_LE(offset + 2u, tiff_len);
  // EXPECT_LE records a failure but lets the function go on, so this separate test is what stops
  // the read.
  if (offset + 2 > tiff_len) return d;
  uint16_t n = le16(tiff + offset);
  for (uint16_t i = 0; i < n; ++i) {
    // Entries follow the two-byte count and take 12 bytes each: tag at 0, type at 2, count at 4
    // and value at 8.
    const uint8_t* e = tiff + offset + 2 + 12 * i;
    Entry en{le16(e + 2), le32(e + 4), le32(e + 8), {}};
    size_t bytes = typeSize(en.type) * en.count;
    // Data of up to four bytes sits in the value field itself. Three rationals need 24 bytes, so
    // there the field is an offset from the start of the TIFF header.
    if (bytes <= 4) {
      en.data.assign(e + 8, e + 8 + bytes);
    } else {
      EXPECT_LE(en.value + bytes, tiff_len) << "tag " << le16(e);
      if (en.value + bytes <= tiff_len) en.data.assign(tiff + en.value, tiff + en.value + bytes);
    }
    d.emplace_back(le16(e), en);
  }
  return d;
}

struct Parsed {
  uint16_t length = 0;
  Directory ifd0, gps, exif;
};

// Fixed layout in front of the directories: two bytes of SOI, two of APP1 marker, two of length
// and six of Exif identifier, which puts the TIFF header at byte 12. The 20-byte minimum covers
// these and the eight-byte header.
Parsed parse(const std::vector<uint8_t>& seg) {
  Parsed p;
  EXPECT_GE(seg.size(), 20u);
  if (seg.size() < 20) return p;
  EXPECT_EQ(seg[0], 0xFF);
  EXPECT_EQ(seg[1], 0xD8);
  EXPECT_EQ(seg[2], 0xFF);
  EXPECT_EQ(seg[3], 0xE1);
  // JPEG stores the segment length high byte first, unlike the TIFF part, whose II mark announces
  // little-endian numbers.
  p.length = static_cast<uint16_t>(seg[4] << 8 | seg[5]);
  EXPECT_EQ(0, std::memcmp(&seg[6], "Exif\0\0II\x2A\0\x08\0\0\0", 14));
  const uint8_t* tiff = seg.data() + 12;
  const size_t tiff_len = seg.size() - 12;
  p.ifd0 = readDir(tiff, tiff_len, 8);
  for (auto& [tag, e] : p.ifd0) {
    // The GPS and Exif directories are reached only through these pointer entries in the first
    // directory, so a wrong offset shows up as missing or garbled entries.
    if (tag == 0x8825) p.gps = readDir(tiff, tiff_len, e.value);
    if (tag == 0x8769) p.exif = readDir(tiff, tiff_len, e.value);
  }
  return p;
}

// The pointer leads into the directory passed in and is valid only as long as that directory is; a
// missing tag gives null.
const Entry* find(const Directory& d, uint16_t tag) {
  for (auto& [t, e] : d)
    if (t == tag) return &e;
  return nullptr;
}

// A missing tag yields a visible placeholder, so a comparison fails with a readable message and no
// null is followed. The terminator is checked and then left out of the result.
std::string text(const Directory& d, uint16_t tag) {
  const Entry* e = find(d, tag);
  if (e == nullptr) return "<missing>";
  EXPECT_EQ(e->type, kExifAscii);
  EXPECT_EQ(e->count, e->data.size());
  EXPECT_FALSE(e->data.empty());
  if (e->data.empty()) return "";
  EXPECT_EQ(e->data.back(), 0) << "tag " << tag << " is not terminated";
  return std::string(reinterpret_cast<const char*>(e->data.data()), e->data.size() - 1);
}

// Numerators and denominators come out flat and alternating, so a latitude of three rationals
// gives six numbers. A missing tag gives an empty vector.
std::vector<uint32_t> rationals(const Directory& d, uint16_t tag) {
  std::vector<uint32_t> v;
  const Entry* e = find(d, tag);
  if (e == nullptr) return v;
  for (size_t i = 0; i + 4 <= e->data.size(); i += 4) v.push_back(le32(&e->data[i]));
  return v;
}

TEST(ExifSegment, LayoutFollowsTheWrittenOffsetsAndLength) {
  Records r;
  auto seg = segment(r.sources());
  Parsed p = parse(seg);
  // The length counts everything after the APP1 marker.
  EXPECT_EQ(p.length, seg.size() - 4);
  ASSERT_EQ(p.ifd0.size(), 6u);
  ASSERT_EQ(p.gps.size(), 11u);
  ASSERT_EQ(p.exif.size(), 22u);
  size_t data = 0;
  for (const Directory* d : {&p.ifd0, &p.gps, &p.exif})
    for (auto& [tag, e] : *d)
      if (e.data.size() > 4) data += e.data.size();
  // The 39 entries take 468 bytes, and only data longer than four bytes adds to that, since
  // shorter data is already inside its entry. The 36 covers all the rest that the length counts.
  EXPECT_EQ(p.length, 12 * (6 + 11 + 22) + data + 36);
  // Private tags come before the standard ones in the Exif directory.
  const uint16_t expect_exif[] = {0xCA00, 0xCA01, 0xCA02, 0xCA03, 0xCA04, 0xCA05, 0xCA06, 0xCA07,
                                  0xCA08, 0xCA09, 0xCA0A, 0xCA0B, 0xCA0C, 0xCA0D, 0xCA0E, 0x9000,
                                  0x9003, 0x9004, 0x927C, 0x9286, 0xA002, 0xA003};
  for (size_t i = 0; i < 22; ++i) EXPECT_EQ(p.exif[i].first, expect_exif[i]) << i;
  const uint16_t expect_gps[] = {0, 1, 2, 3, 4, 5, 6, 0x10, 0x11, 0x17, 0x18};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(p.gps[i].first, expect_gps[i]) << i;
  EXPECT_EQ(text(p.exif, 0x9003), "2026:12:15 09:05:07");
  EXPECT_EQ(text(p.exif, 0x9004), "2026:12:15 09:05:07");
  const Entry* original = find(p.exif, 0x9003);
  const Entry* digitized = find(p.exif, 0x9004);
  ASSERT_NE(original, nullptr);
  ASSERT_NE(digitized, nullptr);
  // A date takes 20 bytes with its terminator, too long for the value field, so the two values
  // compared here are offsets.
  EXPECT_NE(original->value, digitized->value) << "each date has its own copy";
}

// Number conversions of the GPS directory, legend: input -> rationals.
TEST(ExifSegment, GpsConversions) {
  struct Case {
    double lat, lon, alt;
    uint8_t below;
    const char* lat_ref;
    const char* lon_ref;
    std::vector<uint32_t> lat_r, lon_r, alt_r;
  };
  // For 46.80237 the fraction times 60 gives 48.1422 minutes, and 0.1422 times 60 gives 8.532
  // seconds, stored as 85320/10000. Altitude is in thousandths and a negative one becomes 0. A
  // latitude of zero or NAN is marked S, while a longitude of zero is marked E.
  const Case cases[] = {
      {-33.75, 115.5, -12.5, 1, "S", "E", {33, 1, 45, 1, 0, 10000}, {115, 1, 30, 1, 0, 10000}, {0, 1000}},
      {0.0, 0.0, 1562.25, 0, "S", "E", {0, 1, 0, 1, 0, 10000}, {0, 1, 0, 1, 0, 10000}, {1562250, 1000}},
      {46.80237, -9.83547, 0.5, 0, "N", "W", {46, 1, 48, 1, 85320, 10000}, {9, 1, 50, 1, 76920, 10000}, {500, 1000}},
      // Wild values from a peer saturate instead of overflowing the conversion.
      {NAN, 1e12, 1e12, 0, "S", "E", {0, 1, 0, 1, 0, 10000}, {0xFFFFFFFF, 1, 0, 1, 0, 10000}, {0xFFFFFFFF, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon << " " << c.alt);
    Records r;
    r.si->gps_latitude = c.lat;
    r.si->gps_longitude = c.lon;
    r.si->gps_altitude = c.alt;
    r.si->gps_altitude_below = c.below;
    Parsed p = parse(segment(r.sources()));
    EXPECT_EQ(text(p.gps, 1), c.lat_ref);
    EXPECT_EQ(text(p.gps, 3), c.lon_ref);
    EXPECT_EQ(rationals(p.gps, 2), c.lat_r);
    EXPECT_EQ(rationals(p.gps, 4), c.lon_r);
    EXPECT_EQ(rationals(p.gps, 6), c.alt_r);
    ASSERT_NE(find(p.gps, 5), nullptr);
    EXPECT_EQ(find(p.gps, 5)->value, c.below);
  }
}

TEST(ExifSegment, ModelTextFromSerialNumber) {
  // Four digits are a minimum width and not a limit: 7 is padded to 0007, while 65535 keeps all
  // five digits and makes the count one larger.
  const std::pair<uint16_t, const char*> cases[] = {{7, "ORVA-0007"}, {65535, "ORVA-65535"}, {0, "ORVA-0000"}};
  for (auto [serial, want] : cases) {
    Records r;
    r.sl->serial_number = serial;
    Parsed p = parse(segment(r.sources()));
    const Entry* model = find(p.ifd0, 0x0110);
    ASSERT_NE(model, nullptr) << serial;
    EXPECT_EQ(text(p.ifd0, 0x0110), want);
    EXPECT_EQ(model->count, std::strlen(want) + 1);
  }
}

TEST(ExifSegment, MakerNoteFormByPictureKind) {
  Records r;
  EXPECT_EQ(text(parse(segment(r.sources(2592, 1944, 1, 0))).exif, 0x927C), "Temperature: 21.5C, Humidity: 48%");
  // The NDVI flag alone switches the form. The records' 37.4 and 0.4321 appear rounded to 37 and
  // 0.43.
  EXPECT_EQ(text(parse(segment(r.sources(2592, 1944, 1, 1))).exif, 0x927C),
            "Temp: 21.5C, Humidity: 48%, Vegetation: 37%, NDVI Avg: 0.43");
}

// Texts from the shared records that are not terminated inside their field stop at the field's end.
TEST(ExifSegment, UnterminatedRecordTextsStayInsideTheirFields) {
  Records r;
  image_settings_t& is = r.si->image_settings[0];
  // The fills leave no terminator in the fields, and the X, Y and Z markers are written outside
  // them. A reader that ran on would bring extra characters into the texts compared below.
  std::memset(is.artist, 'A', sizeof is.artist);
  std::memset(is.comment, 'C', sizeof is.comment);
  is.opaque_1[0] = 'X';
  std::memset(r.si->image_settings[1].opaque_0, 'Y', sizeof r.si->image_settings[1].opaque_0);
  std::memset(r.sl->model_text, 'M', sizeof r.sl->model_text);
  r.sl->opaque_1[0] = 'Z';
  Parsed p = parse(segment(r.sources(2592, 1944, 0)));
  EXPECT_EQ(text(p.ifd0, 0x013B), std::string(257, 'A'));
  EXPECT_EQ(text(p.exif, 0x9286), std::string(257, 'C'));
  EXPECT_EQ(text(p.ifd0, 0x0131), "Ver " + std::string(15, 'M'));
}

// Short and empty texts live in the value field; an index outside the two records gives empty texts.
TEST(ExifSegment, ShortTextsAndImageSettingsIndex) {
  Records r;
  field_set_text(r.si->image_settings[0].artist, "");
  field_set_text(r.si->image_settings[0].comment, "abc");
  Parsed p = parse(segment(r.sources(2592, 1944, 0)));
  const Entry* artist = find(p.ifd0, 0x013B);
  ASSERT_NE(artist, nullptr);
  // An empty text still counts its terminator, so the count is 1 and the value field is all zero.
  EXPECT_EQ(artist->count, 1u);
  EXPECT_EQ(artist->value, 0u);
  const Entry* comment = find(p.exif, 0x9286);
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(comment->count, 4u);
  // The bytes 61, 62, 63 and 00 of "abc" fill the field exactly and read as 0x00636261 in
  // little-endian order.
  EXPECT_EQ(comment->value, 0x00636261u);
  for (int32_t index : {-1, 2, 1000000}) {
    Parsed q = parse(segment(r.sources(2592, 1944, index)));
    EXPECT_EQ(text(q.ifd0, 0x013B), "") << index;
    EXPECT_EQ(text(q.exif, 0x9286), "") << index;
  }
}

TEST(ExifSegment, MissingRecordsGiveTheBareMarker) {
  ExifSources s{};
  testing::internal::CaptureStderr();
  auto seg = segment(s);
  std::string err = testing::internal::GetCapturedStderr();
  // With both record pointers null only the SOI marker is written, so the rest of a JPEG stream
  // can still follow it.
  EXPECT_EQ(seg, (std::vector<uint8_t>{0xFF, 0xD8}));
  EXPECT_NE(err.find("[jpegenc] func addJpegExif() [line "), std::string::npos) << err;
  EXPECT_NE(err.find("Unable to add Jpeg Exif header (error: "), std::string::npos) << err;
}

// ---- the whole file through exiftool --------------------------------------------------------------

std::vector<uint8_t> tinyJpeg() {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // Given a null buffer, libjpeg allocates the output itself and leaves it to the caller, so it is
  // freed after the bytes are copied.
  jpeg_mem_dest(&c, &out, &len);
  c.image_width = 16;
  c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(16 * 3, 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> v(out, out + len);
  std::free(out);
  return v;
}

using test_exif::exiftool;

TEST(ExifSegment, ExiftoolReadsEveryEntry) {
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  Records r;
  auto seg = segment(r.sources());
  auto stream = tinyJpeg();
  char path[] = "/tmp/exif_test_XXXXXX.jpg";
  // The 4 is the length of the ".jpg" suffix, which mkstemps must leave untouched while it
  // replaces the X characters before it.
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, seg.data(), seg.size()), static_cast<ssize_t>(seg.size()));
  // The segment already begins with the SOI marker, so the stream's own two bytes are skipped to
  // keep a single one in the file.
  ASSERT_EQ(write(fd, stream.data() + 2, stream.size() - 2), static_cast<ssize_t>(stream.size() - 2));
  close(fd);
  auto t = exiftool(path);
  unlink(path);
  std::string all;
  for (auto& [k, v] : t) all += k + "=" + v + "\n";
  SCOPED_TRACE(all);
  // Looking up an absent tag in the map gives an empty string, so a tag exiftool did not report
  // fails its comparison, and the trace above lists what it did report.
  EXPECT_EQ(t["[IFD0] Make"], "Quarrick Scientific Canada");
  EXPECT_EQ(t["[IFD0] Model"], "ORVA-0042");
  EXPECT_EQ(t["[IFD0] Software"], "Ver ORVA5-2.4.1");
  EXPECT_EQ(t["[IFD0] Artist"], "Field station");
  EXPECT_EQ(t["[ExifIFD] UserComment"], "Mast 3 looking south");
  EXPECT_EQ(t["[ExifIFD] ExifVersion"], "0220");
  EXPECT_EQ(t["[ExifIFD] DateTimeOriginal"], "2026:12:15 09:05:07");
  EXPECT_EQ(t["[ExifIFD] ExifImageWidth"], "2592");
  EXPECT_EQ(t["[ExifIFD] ExifImageHeight"], "1984");
  EXPECT_EQ(t["[GPS] GPSVersionID"], "2 2 0 0");
  EXPECT_EQ(t["[GPS] GPSLatitudeRef"], "S");
  EXPECT_EQ(t["[GPS] GPSLongitudeRef"], "E");
  EXPECT_EQ(t["[GPS] GPSLatitude"], "33.75");
  EXPECT_EQ(t["[GPS] GPSLongitude"], "115.5");
  EXPECT_EQ(t["[GPS] GPSAltitude"], "1562.25");
  EXPECT_EQ(t["[GPS] GPSAltitudeRef"], "0");
  EXPECT_EQ(t["[GPS] GPSImgDirectionRef"], "T");
  EXPECT_EQ(t["[GPS] GPSImgDirection"], "135.5");
  EXPECT_EQ(t["[GPS] GPSDestBearingRef"], "M");
  EXPECT_EQ(t["[GPS] GPSDestBearing"], "140.125");
  // The private values, legend: tag -> value of the records above.
  const std::pair<const char*, const char*> privates[] = {
      {"0xca00", "9"},   {"0xca01", "17"},  {"0xca02", "34"},  {"0xca03", "3"},   {"0xca04", "300"},
      {"0xca05", "256"}, {"0xca06", "257"}, {"0xca07", "350"}, {"0xca08", "340"}, {"0xca09", "416"},
      {"0xca0a", "256"}, {"0xca0b", "352"}, {"0xca0c", "1200"}, {"0xca0d", "70"}, {"0xca0e", "64"},
  };
  // Values set in hex come back in decimal: 0x1A0 as 416, 0x160 as 352 and 0x11 as 17.
  for (auto [tag, value] : privates) EXPECT_EQ(t[std::string("[ExifIFD] Exif_") + tag], value) << tag;
  EXPECT_EQ(t.count("[ExifTool] Error"), 0u);
}

}  // namespace
