// EXIF APP1 segment written at the start of every picture file: a little-endian TIFF structure
// with IFD0, GPS and Exif directories built from the shared records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/sysinfo.h"

// One directory entry under construction. The first four fields become the 12-byte TIFF entry.
struct ExifProperty {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;                // the value itself, or the offset of the data block in the data area
  const uint32_t* value_source;  // when set, read at the moment the directory is written
  uint8_t* data;                 // owned copy of the data block, or nullptr
  uint32_t data_length;
  ExifProperty* next;
};

struct ExifDirectory {
  ExifProperty* props;  // newest first
  uint16_t count;
  uint32_t offset;       // relative to the TIFF header
  uint32_t data_offset;  // relative to the TIFF header
};

struct jpegExifHeader {
  ExifDirectory primary;
  ExifDirectory gps;
  ExifDirectory exif;
  uint16_t length;
};

inline constexpr uint16_t kExifByte = 1;
inline constexpr uint16_t kExifAscii = 2;
inline constexpr uint16_t kExifShort = 3;
inline constexpr uint16_t kExifLong = 4;
inline constexpr uint16_t kExifRational = 5;
inline constexpr uint16_t kExifUndefined = 7;

struct ExifEntryTemplate {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;
};

jpegExifHeader* newJpegExifHeader();
void freeJpegExifHeader(jpegExifHeader* header);
// Puts a new property at the head of the list; a data block (copied) gets as its value the sum of
// the block lengths already in the list. 0 or -1.
int propListPush(ExifDirectory* dir, const ExifEntryTemplate& entry, const uint32_t* value_source,
                 const void* data, uint32_t data_length);
// Computes offsets and the segment length, writes SOI + APP1; 0, or -1 when the file refused a byte.
int writeJpegExifHeader(jpegExifHeader* header, FILE* out);

// The rational parts of a GPS coordinate (absolute value): degrees/1, minutes/1, seconds*10000/10000.
struct GpsDms {
  uint32_t degrees;
  uint32_t minutes;
  uint32_t seconds_e4;
};
GpsDms exifGpsDms(double degrees);
// value * 1000 as an unsigned 32-bit numerator (over 1000); negative and NaN give 0, too large saturates.
uint32_t exifMilli(double value);

// Everything the segment is built from; the shared records are only read.
struct ExifSources {
  const sysinfo_t* sysinfo;
  const sysinfo_local_t* sysinfo_local;
  int32_t image_settings_index;
  uint32_t width;
  uint32_t height;
  int ndvi_flag;
  struct tm now;  // local time of writing
};
// Builds and writes the whole segment: 0. On any failure prints why, writes the start-of-image
// marker alone (a stand-alone encoder's file still becomes a valid JPEG) and returns -1: the
// picture has lost its metadata.
int writeJpegExif(FILE* out, const ExifSources& src);

// What the writer hands over besides the picture's size: the run's shared records and settings.
struct ExifRecords {
  const sysinfo_t* sysinfo = nullptr;
  const sysinfo_local_t* sysinfo_local = nullptr;
  int32_t image_settings_index = 0;
  int ndvi_flag = 0;
};
// The writer's entry: the segment from records, the picture's size and the local time now.
int addJpegExif(FILE* out, uint32_t width, uint32_t height, const ExifRecords& records);
