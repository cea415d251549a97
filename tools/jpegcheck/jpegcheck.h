// Whether a stored picture is whole: decoded to its last row without a single libjpeg warning
// (a truncated or damaged stream only warns and fills in grey), and the date its EXIF carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct jpeg_check {
  bool whole = false;
  std::string problem;  // why not, when not
  unsigned width = 0, height = 0;
  std::string exif_date;  // "YYYY:MM:DD HH:MM:SS" from DateTimeOriginal, empty if none
};

jpeg_check check_jpeg(std::span<const uint8_t> bytes);

// The DateTimeOriginal text of an APP1 Exif block (its bytes after the marker's length), or empty.
std::string exif_date_original(std::span<const uint8_t> app1);
