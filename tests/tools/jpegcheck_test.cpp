// The life's picture check: a whole picture passes with its EXIF date, a truncated or damaged one
// does not, and the EXIF walk stays inside the block whatever its offsets say.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "jpegcheck.h"

namespace {

// A small grey-gradient JPEG with an APP1 block, made here so the test needs no file.
std::vector<uint8_t> make_jpeg(const std::vector<uint8_t>& app1) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = 64;
  c.image_height = 48;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  if (!app1.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  std::vector<uint8_t> row(64);
  while (c.next_scanline < c.image_height) {
    for (unsigned x = 0; x < 64; ++x) row[x] = static_cast<uint8_t>(x * 4 + c.next_scanline);
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&c, r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// An Exif block (little-endian): IFD0 with one entry pointing at the Exif IFD, which holds
// DateTimeOriginal. exif_at moves the pointer, so a test can aim it outside the block.
std::vector<uint8_t> exif_block(uint32_t exif_at = 26) {
  std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { b.push_back(v & 0xff); b.push_back(v >> 8); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff); };
  u16(1);  // IFD0 at 8
  u16(0x8769); u16(4); u32(1); u32(exif_at);
  u32(0);
  u16(1);  // Exif IFD at 26
  u16(0x9003); u16(2); u32(20); u32(44);
  u32(0);
  const char date[] = "2041:06:01 12:00:00";
  b.insert(b.end(), date, date + 20);  // at 44
  return b;
}

TEST(JpegCheck, WholeDamagedAndTruncated) {
  const std::vector<uint8_t> good = make_jpeg(exif_block());
  const jpeg_check ok = check_jpeg(good);
  EXPECT_TRUE(ok.whole) << ok.problem;
  EXPECT_EQ(ok.width, 64u);
  EXPECT_EQ(ok.exif_date, "2041:06:01 12:00:00");

  struct Case {
    const char* legend;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() * 2 / 3));
  std::vector<uint8_t> zeroed = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 16; ++i) zeroed[i] = 0;
  std::vector<uint8_t> no_end(good.begin(), good.end() - 2);
  const Case bad[] = {
      {"cut to two thirds", cut},
      {"16 bytes of the scan zeroed", zeroed},
      {"without its end marker", no_end},
      {"empty", {}},
  };
  for (const Case& c : bad) EXPECT_FALSE(check_jpeg(c.bytes).whole) << c.legend;
}

TEST(JpegCheck, ExifWalkStaysInsideTheBlock) {
  const std::vector<uint8_t> good = exif_block();
  EXPECT_EQ(exif_date_original({good.data() + 0, good.size()}), "2041:06:01 12:00:00");
  for (uint32_t at : {0xfffffff0u, 60u, 63u}) {
    const std::vector<uint8_t> b = exif_block(at);
    EXPECT_EQ(exif_date_original(b), "") << "Exif IFD pointer " << at;
  }
  for (size_t n : {0, 6, 13, 30, 50}) {
    const std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_EQ(exif_date_original(b), "") << "block cut to " << n;
  }
}

}  // namespace
