// The yardstick of the picture benchmarks: libjpeg-turbo compressing a UYVY picture the plain way,
// each band of 8 lines split into planes and handed over as raw 4:2:2 data. The output goes to one
// buffer large enough from the start, as the codec's does; a buffer the library grows from 4 KiB
// costs a third more (reallocations and fresh pages) and would flatter every ratio.
#pragma once

#include <cstdint>
#include <cstdio>  // before jpeglib.h, which needs FILE
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

class BareJpeg {
 public:
  BareJpeg(uint32_t width, uint32_t height)
      : w_(width), h_(height), out_(size_t{width} * height * 4), planes_(size_t{(width + 15) / 16 * 16} * 8 * 2) {}

  // Compresses the picture at the quality given; returns the size of the JPEG stream.
  size_t compress(const uint8_t* uyvy, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = out_.data();
    unsigned long len = out_.size();
    jpeg_mem_dest(&c, &out, &len);
    c.image_width = w_;
    c.image_height = h_;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, quality, TRUE);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.raw_data_in = TRUE;
    jpeg_start_compress(&c, TRUE);
    const size_t yw = (w_ + 15) / 16 * 16, cw = yw / 2;
    JSAMPROW yr[8], ur[8], vr[8];
    for (size_t r = 0; r < 8; ++r) {
      yr[r] = planes_.data() + r * yw;
      ur[r] = planes_.data() + 8 * yw + r * cw;
      vr[r] = planes_.data() + 12 * yw + r * cw;
    }
    JSAMPARRAY comps[3] = {yr, ur, vr};
    for (uint32_t row = 0; row < h_; row += 8) {
      for (uint32_t r = 0; r < 8; ++r) {
        const uint8_t* s = uyvy + size_t{row + r < h_ ? row + r : h_ - 1} * w_ * 2;
        for (uint32_t i = 0; i < w_ / 2; ++i) {
          ur[r][i] = s[4 * i];
          yr[r][2 * i] = s[4 * i + 1];
          vr[r][i] = s[4 * i + 2];
          yr[r][2 * i + 1] = s[4 * i + 3];
        }
      }
      jpeg_write_raw_data(&c, comps, 8);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (out != out_.data()) std::free(out);  // the library moved to its own buffer
    return len;
  }

 private:
  uint32_t w_, h_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> planes_;
};
