// EXIF writer: directory lists built entry by entry, then laid out and written in one pass.
#include "capture/encode/exif.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>


#define ENCODE_STREAM_ERR(func, fmt, ...) \
  std::fprintf(stderr, "[encode_stream] func %s() [line %d] : " fmt, func, __LINE__, ##__VA_ARGS__)

jpegExifHeader* newJpegExifHeader() {
  auto* header = new (std::nothrow) jpegExifHeader{};
  if (header == nullptr) ENCODE_STREAM_ERR("newJpegExifHeader", "Could not allocate memory for Exif Header!");
  return header;
}

static void freeList(ExifDirectory* dir) {
  ExifProperty* p = dir->props;
  while (p != nullptr) {
    ExifProperty* next = p->next;
    delete[] p->data;
    delete p;
    p = next;
  }
  dir->props = nullptr;
  dir->count = 0;
}

void freeJpegExifHeader(jpegExifHeader* header) {
  if (header == nullptr) return;
  freeList(&header->primary);
  freeList(&header->gps);
  freeList(&header->exif);
  delete header;
}

static uint32_t dataSize(const ExifDirectory& dir) {
  uint32_t sum = 0;
  for (const ExifProperty* p = dir.props; p != nullptr; p = p->next) sum += p->data_length;
  return sum;
}

int propListPush(ExifDirectory* dir, const ExifEntryTemplate& entry, const uint32_t* value_source,
                 const void* data, uint32_t data_length) {
  auto* prop = new (std::nothrow) ExifProperty{};
  uint8_t* copy = nullptr;
  if (prop != nullptr && data != nullptr && data_length > 0) {
    copy = new (std::nothrow) uint8_t[data_length];
    if (copy == nullptr) {
      delete prop;
      prop = nullptr;
    }
  }
  if (prop == nullptr) {
    ENCODE_STREAM_ERR("propListPush", "Could not allocate memory for Exif property!");
    return -1;
  }
  prop->tag = entry.tag;
  prop->type = entry.type;
  prop->count = entry.count;
  prop->value = entry.value;
  prop->value_source = value_source;
  if (copy != nullptr) {
    std::memcpy(copy, data, data_length);
    prop->data = copy;
    prop->data_length = data_length;
    prop->value = dataSize(*dir);
  }
  prop->next = dir->props;
  dir->props = prop;
  ++dir->count;
  return 0;
}

namespace {

struct Out {
  FILE* f;
  bool ok = true;
  void bytes(const void* p, size_t n) {
    if (ok && std::fwrite(p, 1, n, f) != n) ok = false;
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void le16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    bytes(b, 2);
  }
  void le32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    bytes(b, 4);
  }
};

// Oldest first: the list is newest first, so walk it into a small array (a directory has < 32 entries).
int inOrder(const ExifDirectory& dir, const ExifProperty** out, int max) {
  int n = 0;
  for (const ExifProperty* p = dir.props; p != nullptr && n < max; p = p->next) out[n++] = p;
  for (int i = 0; i < n / 2; ++i) std::swap(out[i], out[n - 1 - i]);
  return n;
}

void writeDirectory(Out& o, const ExifDirectory& dir) {
  constexpr int kMax = 64;
  const ExifProperty* props[kMax];
  int n = inOrder(dir, props, kMax);
  o.le16(dir.count);
  for (int i = 0; i < n; ++i) {
    const ExifProperty* p = props[i];
    uint32_t value = p->value;
    if (p->value_source != nullptr) value = *p->value_source;
    if (p->data != nullptr) value += dir.data_offset;
    o.le16(p->tag);
    o.le16(p->type);
    o.le32(p->count);
    o.le32(value);
  }
  o.le32(0);
  for (int i = 0; i < n; ++i)
    if (props[i]->data != nullptr) o.bytes(props[i]->data, props[i]->data_length);
}

}  // namespace

int writeJpegExifHeader(jpegExifHeader* h, FILE* out) {
  const uint32_t e0 = h->primary.count, e1 = h->gps.count, e2 = h->exif.count;
  const uint32_t d0 = dataSize(h->primary), d1 = dataSize(h->gps), d2 = dataSize(h->exif);
  h->primary.offset = 8;
  h->primary.data_offset = 8 + 2 + 12 * e0 + 4;
  h->gps.offset = h->primary.data_offset + d0;
  h->gps.data_offset = h->gps.offset + 2 + 12 * e1 + 4;
  h->exif.offset = h->gps.data_offset + d1 + 2;
  h->exif.data_offset = h->exif.offset + 2 + 12 * e2 + 4;
  const uint32_t length = 12 * (e0 + e1 + e2) + d0 + d1 + d2 + 36;
  if (length > 0xFFFF) {
    errno = EOVERFLOW;
    return -1;
  }
  h->length = static_cast<uint16_t>(length);

  Out o{out};
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                          'E',  'x',  'i',  'f',  0,    0,    'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00};
  o.bytes(head, sizeof head);
  writeDirectory(o, h->primary);
  writeDirectory(o, h->gps);
  o.u8(0);
  o.u8(0);
  writeDirectory(o, h->exif);
  return o.ok ? 0 : -1;
}

// Saturating, so that a wild value in a shared record cannot make the conversion undefined.
static uint32_t toU32(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

GpsDms exifGpsDms(double degrees) {
  double x = std::fabs(degrees);
  GpsDms r{};
  r.degrees = toU32(x);
  double d = std::isfinite(x) ? std::trunc(x) : 0.0;
  double m = (x - d) * 60;
  r.minutes = toU32(m);
  double mt = std::isfinite(m) ? std::trunc(m) : 0.0;
  r.seconds_e4 = toU32((m - mt) * 60 * 10000);
  return r;
}

uint32_t exifMilli(double value) { return toU32(value * 1000); }

namespace {

// Pushes an ASCII entry: in the value field when it fits in 4 bytes, else as a data block.
int pushText(ExifDirectory* dir, uint16_t tag, std::string_view text) {
  char buf[320];
  size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
  if (n > 0) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  const uint32_t count = static_cast<uint32_t>(n + 1);
  if (count <= 4) {
    uint8_t v[4] = {};
    std::memcpy(v, buf, count);
    uint32_t value = v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
    return propListPush(dir, {tag, kExifAscii, count, value}, nullptr, nullptr, 0);
  }
  return propListPush(dir, {tag, kExifAscii, count, 0}, nullptr, buf, count);
}

int pushShort(ExifDirectory* dir, uint16_t tag, uint32_t value) {
  return propListPush(dir, {tag, kExifShort, 1, value}, nullptr, nullptr, 0);
}

int pushRationals(ExifDirectory* dir, uint16_t tag, const uint32_t* pairs, uint32_t n) {
  uint8_t block[24];
  for (uint32_t i = 0; i < 2 * n; ++i)
    for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<uint8_t>(pairs[i] >> (8 * b));
  return propListPush(dir, {tag, kExifRational, n, 0}, nullptr, block, 8 * n);
}

int pushGpsCoordinate(ExifDirectory* dir, uint16_t tag, double degrees) {
  GpsDms dms = exifGpsDms(degrees);
  const uint32_t pairs[6] = {dms.degrees, 1, dms.minutes, 1, dms.seconds_e4, 10000};
  return pushRationals(dir, tag, pairs, 3);
}

int pushMilli(ExifDirectory* dir, uint16_t tag, double value) {
  const uint32_t pairs[2] = {exifMilli(value), 1000};
  return pushRationals(dir, tag, pairs, 1);
}

uint32_t le32At(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

int pushAll(jpegExifHeader* h, const ExifSources& s) {
  const sysinfo_t& si = *s.sysinfo;
  const sysinfo_local_t& sl = *s.sysinfo_local;

  char env[128];
  if (s.ndvi_flag != 0) {
    std::snprintf(env, sizeof env, "Temp: %3.1fC, Humidity: %1.0f%%, Vegetation: %.0f%%, NDVI Avg: %0.2f",
                  static_cast<double>(sl.temperature), static_cast<double>(sl.humidity), sl.vegetation_percent,
                  sl.ndvi_average);
  } else {
    std::snprintf(env, sizeof env, "Temperature: %3.1fC, Humidity: %1.0f%%", static_cast<double>(sl.temperature),
                  static_cast<double>(sl.humidity));
  }
  char date[64];
  std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", s.now.tm_year + 1900, s.now.tm_mon + 1,
                s.now.tm_mday, s.now.tm_hour, s.now.tm_min, s.now.tm_sec);
  date[19] = '\0';  // the entry is 20 bytes whatever the clock says
  // model_text comes from a peer: never read past its field.
  std::string_view model = field_text(sl.model_text);
  char software[20];
  std::snprintf(software, sizeof software, "Ver %.*s", static_cast<int>(model.size()), model.data());
  char model_name[16];
  std::snprintf(model_name, sizeof model_name, "ORVA-%04d", static_cast<int>(sl.serial_number));

  // Only records 0 and 1 exist; another index from the capture-parameter segment gives empty texts
  // instead of reading beyond the image settings.
  std::string_view artist, comment;
  if (s.image_settings_index >= 0 && s.image_settings_index < 2) {
    const image_settings_t& is = si.image_settings[s.image_settings_index];
    artist = field_text(is.artist);
    comment = field_text(is.comment);
  }

  ExifDirectory* d0 = &h->primary;
  ExifDirectory* gps = &h->gps;
  ExifDirectory* ex = &h->exif;
  static const char kMake[] = "Quarrick Scientific Canada";
  if (propListPush(d0, {0x010F, kExifAscii, sizeof kMake, 0}, nullptr, kMake, sizeof kMake) < 0) return -1;
  if (pushText(d0, 0x0110, model_name) < 0) return -1;
  if (pushText(d0, 0x0131, software) < 0) return -1;
  if (pushText(d0, 0x013B, artist) < 0) return -1;
  if (propListPush(d0, {0x8769, kExifLong, 1, 0}, &h->exif.offset, nullptr, 0) < 0) return -1;
  if (propListPush(d0, {0x8825, kExifLong, 1, 0}, &h->gps.offset, nullptr, 0) < 0) return -1;

  const uint32_t flags = (sl.camera_flag_0 != 0 ? 1u : 0u) | (sl.camera_flag_1 != 0 ? 2u : 0u) |
                         (sl.camera_flag_2 != 0 ? 4u : 0u) | (sl.camera_flag_3 != 0 ? 8u : 0u);
  const uint32_t privates[15] = {
      flags,
      sl.camera_status_a,
      sl.camera_status_b,
      sl.camera_status_c,
      le32At(&sl.ipipe_wb_gain[0]),
      le32At(&sl.ipipe_wb_gain[1]),
      le32At(&sl.ipipe_wb_gain[2]),
      le32At(&sl.ipipe_wb_gain[3]),
      le32At(&sl.ipipe_digital_gain),
      sl.sensor_red_gain,
      sl.sensor_green_gain,
      sl.sensor_blue_gain,
      le32At(&sl.sensor_exposure),
      le32At(&sl.sensor_brightness),
      le32At(&sl.sensor_gain),
  };
  for (uint16_t i = 0; i < 15; ++i)
    if (pushShort(ex, static_cast<uint16_t>(0xCA00 + i), privates[i]) < 0) return -1;

  if (propListPush(gps, {0x0000, kExifByte, 4, 0x00000202}, nullptr, nullptr, 0) < 0) return -1;
  if (pushText(gps, 0x0001, si.gps_latitude > 0 ? "N" : "S") < 0) return -1;
  if (pushGpsCoordinate(gps, 0x0002, si.gps_latitude) < 0) return -1;
  if (pushText(gps, 0x0003, si.gps_longitude < 0 ? "W" : "E") < 0) return -1;
  if (pushGpsCoordinate(gps, 0x0004, si.gps_longitude) < 0) return -1;
  if (propListPush(gps, {0x0005, kExifByte, 1, si.gps_altitude_below != 0 ? 1u : 0u}, nullptr, nullptr, 0) < 0)
    return -1;
  if (pushMilli(gps, 0x0006, si.gps_altitude) < 0) return -1;
  const char dir_ref[2] = {si.gps_img_direction_ref, 0};
  if (propListPush(gps, {0x0010, kExifAscii, 2, static_cast<uint8_t>(dir_ref[0])}, nullptr, nullptr, 0) < 0)
    return -1;
  if (pushMilli(gps, 0x0011, si.gps_img_direction) < 0) return -1;
  if (propListPush(gps, {0x0017, kExifAscii, 2, static_cast<uint8_t>(si.gps_dest_bearing_ref)}, nullptr, nullptr,
                   0) < 0)
    return -1;
  if (pushMilli(gps, 0x0018, si.gps_dest_bearing) < 0) return -1;

  if (propListPush(ex, {0x9000, kExifUndefined, 4, le32At("0220")}, nullptr, nullptr, 0) < 0) return -1;
  if (propListPush(ex, {0x9003, kExifAscii, 20, 0}, nullptr, date, 20) < 0) return -1;
  if (propListPush(ex, {0x9004, kExifAscii, 20, 0}, nullptr, date, 20) < 0) return -1;
  if (pushText(ex, 0x927C, env) < 0) return -1;
  if (pushText(ex, 0x9286, comment) < 0) return -1;
  if (propListPush(ex, {0xA002, kExifLong, 1, s.width}, nullptr, nullptr, 0) < 0) return -1;
  if (propListPush(ex, {0xA003, kExifLong, 1, s.height}, nullptr, nullptr, 0) < 0) return -1;
  return 0;
}

}  // namespace

int writeJpegExif(FILE* out, const ExifSources& src) {
  static const uint8_t kSoi[2] = {0xFF, 0xD8};
  jpegExifHeader* header = newJpegExifHeader();
  if (header == nullptr) {
    ENCODE_STREAM_ERR("addJpegExif", "Could not create jpegExifHeader data structure, not writing it");
  }
  int line = __LINE__;
  bool ok = header != nullptr && src.sysinfo != nullptr && src.sysinfo_local != nullptr;
  if (ok && pushAll(header, src) < 0) {
    ok = false;
    line = __LINE__;
  }
  if (ok) {
    long start = std::ftell(out);
    if (writeJpegExifHeader(header, out) == 0) {
      freeJpegExifHeader(header);
      return 0;
    }
    line = __LINE__;
    // Start again with the marker alone, so whatever part was written does not stay in the file.
    if (start >= 0) std::fseek(out, start, SEEK_SET);
  }
  std::fprintf(stderr, "[jpegenc] func %s() [line %d] : Unable to add Jpeg Exif header (error: %s)\n",
               "addJpegExif", line, std::strerror(errno));
  std::fwrite(kSoi, 1, sizeof kSoi, out);
  freeJpegExifHeader(header);
  return -1;
}

int addJpegExif(FILE* out, uint32_t width, uint32_t height, const ExifRecords& records) {
  ExifSources src{};
  src.sysinfo = records.sysinfo;
  src.sysinfo_local = records.sysinfo_local;
  src.image_settings_index = records.image_settings_index;
  src.width = width;
  src.height = height;
  src.ndvi_flag = records.ndvi_flag;
  time_t t = std::time(nullptr);
  localtime_r(&t, &src.now);
  return writeJpegExif(out, src);
}
