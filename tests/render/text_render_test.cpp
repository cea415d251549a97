// Font store, pixel writer and glyph renderer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "capture/render/fonts.h"
#include "capture/render/text_render.h"
#include "render_fixture.h"

namespace {

// A record set up the way the banner step does it, drawing into pic.
struct Decoder {
  FontDecoder* r = nullptr;
  std::string text;

  Decoder(Picture& pic, uint32_t face, uint32_t size_index, bool transparent) {
    EXPECT_EQ(init_font_decoder(&r), 0);
    r->face = face;
    r->size_index = size_index;
    r->fg_r = r->fg_g = r->fg_b = 255;
    r->bg_r = 0;
    r->bg_g = 0;
    r->bg_b = 255;
    r->transparent = transparent;
    r->width = pic.width;
    r->height = pic.height;
    EXPECT_EQ(post_init_structure_member(r, nullptr), 0);
    r->picture = pic.data;
  }
  ~Decoder() { cleanup_font_decoder(&r); }
  int draw_at(uint32_t x, uint32_t y, const char* s) {
    text = s;
    remap_font_text(text.data());
    r->text = text.data();
    r->text_len = static_cast<uint32_t>(text.size());
    r->pen_x = x;
    r->pen_y = y;
    const int result = draw(r);
    r->text = nullptr;
    return result;
  }
  const FontDescriptor& font() const { return r->fonts[r->face][r->size_index].font; }
};

// True when every pixel of the cell was painted (opaque background: luma is ink or background).
bool cell_painted(const Picture& pic, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  for (uint32_t r = y; r < y + h; ++r)
    for (uint32_t k = x; k < x + w; ++k)
      if (pic.luma(k, r) != 235 && pic.luma(k, r) != 40 && (k | r) != 0) return false;
  return true;
}
bool cell_untouched(const Picture& pic, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  for (uint32_t r = y; r < y + h; ++r)
    for (uint32_t k = x; k < x + w; ++k)
      if (pic.luma(k, r) != 0x55) return false;
  return true;
}

TEST(Fonts, StoreHoldsTheEightFontsWithTheirMetrics) {
  struct Case {
    int face, size_index;
    const char* label;
    uint8_t size, fixed_width, height;
  };
  const Case cases[] = {
      {0, 0, "Arial_8_n_nnnn_0_n", 8, 0, 14},
      {0, 1, "Arial_12_n_nnnn_0_n", 12, 0, 18},
      {0, 2, "Arial_16_n_nnnn_0_n", 16, 0, 24},
      {0, 3, "Arial_24_n_nnnn_0_n", 24, 0, 36},
      {1, 0, "Courier_New_8_n_nnnn_0_n", 8, 7, 14},
      {1, 1, "Courier_New_12_n_nnnn_0_n", 12, 10, 18},
      {1, 2, "Courier_New_16_n_nnnn_0_n", 16, 13, 23},
      {1, 3, "Courier_New_24_n_nnnn_0_n", 24, 19, 36},
  };
  FontDecoder* r = nullptr;
  ASSERT_EQ(init_font_decoder(&r), 0);
  EXPECT_EQ(r->face_count, 2u);
  EXPECT_EQ(r->size_count, 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FontRecord& rec = r->fonts[c.face][c.size_index];
    EXPECT_STREQ(rec.label, c.label);
    EXPECT_EQ(rec.size, c.size);
    EXPECT_EQ(rec.font.fixed_width, c.fixed_width);
    EXPECT_EQ(rec.font.height, c.height);
    EXPECT_EQ(rec.font.widths == nullptr, c.fixed_width != 0);
    // Glyphs follow one another in code order, each h rows of whole bytes.
    const FontDescriptor& f = rec.font;
    EXPECT_EQ(f.offsets[0], 0u);
    for (int code = 0; code + 1 < 256; ++code) {
      const uint32_t w = f.widths ? f.widths[code] : f.fixed_width;
      ASSERT_EQ(f.offsets[code + 1], f.offsets[code] + f.height * ((w + 7) / 8)) << "code " << code;
    }
    // Every visible ASCII character has ink; the control codes are blank, space-wide cells.
    const uint8_t space = f.widths ? f.widths[' '] : f.fixed_width;
    for (int ch = 0; ch < 0x7F; ++ch) {
      const uint8_t code = f.code_map[ch];
      const uint32_t w = f.widths ? f.widths[code] : f.fixed_width;
      const uint32_t bytes = f.height * ((w + 7) / 8);
      bool ink = false;
      for (uint32_t i = 0; i < bytes; ++i) ink |= f.bitmap[f.offsets[code] + i] != 0;
      EXPECT_EQ(ink, ch > ' ') << "character " << ch;
      if (ch <= ' ') {
        EXPECT_EQ(w, space) << "character " << ch;
      }
    }
  }
  cleanup_font_decoder(&r);
}

TEST(Fonts, ArialKeepsTheListedWidths) {
  // Character -> width in sizes 8, 12, 16, 24.
  const std::pair<char, std::array<uint8_t, 4>> widths[] = {
      {' ', {3, 4, 6, 9}},   {'0', {6, 9, 12, 18}}, {'7', {6, 9, 12, 18}}, {'W', {10, 15, 21, 32}},
      {'.', {3, 4, 6, 9}},   {':', {3, 4, 6, 9}},   {'-', {4, 5, 7, 11}},  {'+', {6, 9, 12, 19}},
      {'%', {10, 14, 19, 28}},
  };
  for (int s = 0; s < kFontSizes; ++s) {
    const FontDescriptor& f = *kFontStore[0][s].font;
    for (const auto& [ch, w] : widths) {
      // Widths are looked up by the stored code, as the renderer does after remapping.
      EXPECT_EQ(f.widths[f.code_map[static_cast<unsigned char>(ch)]], w[s]) << "'" << ch << "' size " << s;
    }
  }
}

TEST(Fonts, CodeMapMatchesTheTextRemapping) {
  char all[256];
  for (int c = 1; c < 256; ++c) all[c - 1] = static_cast<char>(c);
  all[255] = 0;
  remap_font_text(all);
  for (int f = 0; f < kFontFaces; ++f)
    for (int s = 0; s < kFontSizes; ++s)
      for (int c = 1; c < 256; ++c)
        ASSERT_EQ(kFontStore[f][s].font->code_map[c], static_cast<uint8_t>(all[c - 1])) << c;

  char text[] = "a'!\"#$%&(z";
  remap_font_text(text);
  EXPECT_STREQ(text, "a!\"#$%&'(z");
}

TEST(Fonts, ApostropheAndExclamationDrawTheirOwnGlyphs) {
  // The apostrophe has ink only in the upper half of the cell; "!" has its dot in the lower
  // third. A font in plain code order would swap these through the remapping.
  for (int face = 0; face < kFontFaces; ++face) {
    for (int size = 0; size < kFontSizes; ++size) {
      SCOPED_TRACE(kFontStore[face][size].label);
      const uint32_t h = kFontStore[face][size].font->height;
      auto ink_rows = [&](const char* s, uint32_t from, uint32_t to) {
        Picture pic(40, h);
        Decoder d(pic, face, size, true);
        EXPECT_EQ(d.draw_at(2, 0, s), 0);
        int n = 0;
        for (uint32_t y = from; y < to; ++y)
          for (uint32_t x = 0; x < 40; ++x) n += pic.luma(x, y) == 235;
        return n;
      };
      EXPECT_GT(ink_rows("'", 0, h / 2), 0);
      EXPECT_EQ(ink_rows("'", h / 2, h), 0);
      EXPECT_GT(ink_rows("!", h * 2 / 3, h), 0);
      EXPECT_GT(ink_rows("\"", 0, h / 2), 0);
      EXPECT_EQ(ink_rows("\"", h / 2, h), 0);
    }
  }
}

TEST(Colour, NamedColoursConvert) {
  struct Case {
    uint8_t r, g, b;
    Yuv yuv;
  };
  const Case cases[] = {
      {255, 255, 255, {235, 128, 128}}, {0, 0, 0, {16, 128, 128}},    {255, 0, 0, {81, 90, 239}},
      {0, 255, 0, {144, 53, 34}},       {0, 0, 255, {40, 239, 109}},  {100, 100, 100, {101, 128, 128}},
  };
  for (const Case& c : cases) {
    Yuv got{};
    rgb_to_yuv(c.r, c.g, c.b, &got.y, &got.u, &got.v);
    EXPECT_EQ(got, c.yuv) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(Decoder, RegisterOptions) {
  FontDecoder* a = nullptr;
  ASSERT_EQ(register_base_ptr_font_decode(&a, kFontDecodeAlloc), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->width, 0u);
  EXPECT_EQ(a->text, nullptr);
  ASSERT_EQ(register_base_ptr_font_decode(&a, kFontDecodeFree), 0);
  EXPECT_EQ(a, nullptr);

  // The register and fetch options served only a global no caller read: they are gone too.
  for (int option : {0, 1, 2, 3, 16, -1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_base_ptr_font_decode(&a, option), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 56),
              "[snapwright] func register_base_ptr_font_decode() [line ");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(draw(nullptr), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[snapwright] func draw() [line ", 0), 0u) << err;
  EXPECT_NE(err.find("] : invalid argument\n"), std::string::npos) << err;
  EXPECT_EQ(fill_color_pix_map(nullptr, 4, true), -1);
}

TEST(PixelWriter, ByteOrders) {
  // Format -> byte positions in a pair of first luma, second luma, U, V.
  struct Case {
    uint8_t format;
    int y0, y1, u, v;
  };
  const Case cases[] = {{kPixUYVY, 1, 3, 0, 2}, {kPixVYUY, 1, 3, 2, 0}, {kPixYUYV, 0, 2, 1, 3}, {kPixYVYU, 0, 2, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.format));
    Picture pic(4, 1);
    std::memset(pic.data, 0, pic.size());
    Decoder d(pic, 0, 0, false);
    d.r->pixel_format = c.format;
    // Red ink on the first pixel of pair 1, then blue background on its second pixel: the pair
    // ends with the chroma of the pixel written last.
    d.r->fg_y = 81, d.r->fg_u = 90, d.r->fg_v = 239;
    d.r->bg_y = 40, d.r->bg_u = 239, d.r->bg_v = 109;
    ASSERT_EQ(fill_color_pix_map(d.r, 4, true), 0);
    EXPECT_EQ(pic.data[4 + c.y0], 81);
    EXPECT_EQ(pic.data[4 + c.u], 90);
    EXPECT_EQ(pic.data[4 + c.v], 239);
    ASSERT_EQ(fill_color_pix_map(d.r, 6, false), 0);
    EXPECT_EQ(pic.data[4 + c.y0], 81);
    EXPECT_EQ(pic.data[4 + c.y1], 40);
    EXPECT_EQ(pic.data[4 + c.u], 239);
    EXPECT_EQ(pic.data[4 + c.v], 109);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pic.data[i], 0) << "pair 0 untouched";
  }
}

TEST(PixelWriter, OffsetZeroAndBoundsAreNeverWritten) {
  Picture pic(3, 1);  // odd pixel count: the last pixel's pair is cut by the end
  const auto before = pic.copy();
  Decoder d(pic, 0, 0, false);
  EXPECT_EQ(fill_color_pix_map(d.r, 0, true), 0);
  EXPECT_EQ(fill_color_pix_map(d.r, 0, false), 0);
  EXPECT_EQ(pic.copy(), before);
  EXPECT_EQ(fill_color_pix_map(d.r, 6, true), -1);
  EXPECT_EQ(fill_color_pix_map(d.r, 4, true), 0);
  EXPECT_EQ(pic.data[5], 235);

  // Drawn text at the top-left corner sets the first pair's chroma but never pixel 0's luma.
  Picture p2(60, 40);
  Decoder d2(p2, 1, 3, false);
  ASSERT_EQ(d2.draw_at(0, 0, "M"), 0);
  EXPECT_EQ(p2.data[1], 0x55);
  EXPECT_NE(p2.data[3], 0x55);
}

TEST(Draw, TransparentChangesOnlyInkAndItsChroma) {
  Picture pic(64, 36);
  const auto before = pic.copy();
  Decoder d(pic, 0, 3, true);
  ASSERT_EQ(d.draw_at(4, 0, "A&"), 0);
  int ink = 0;
  for (size_t pair = 0; pair < pic.size(); pair += 4) {
    const bool y0 = pic.data[pair + 1] == 235, y1 = pic.data[pair + 3] == 235;
    ink += y0 + y1;
    if (!y0) {
      EXPECT_EQ(pic.data[pair + 1], before[pair + 1]);
    }
    if (!y1) {
      EXPECT_EQ(pic.data[pair + 3], before[pair + 3]);
    }
    if (!y0 && !y1) {
      EXPECT_EQ(pic.data[pair], before[pair]);
      EXPECT_EQ(pic.data[pair + 2], before[pair + 2]);
    } else {
      EXPECT_EQ(pic.data[pair], 128);
    }
  }
  EXPECT_GT(ink, 50);
}

TEST(Draw, PenMovement) {
  // Courier 24: cells of 19 x 36. Each case lists which cells (column, line) are painted.
  struct Case {
    const char* legend;
    uint32_t pen_x;
    const char* text;
    std::vector<std::pair<int, int>> painted;
    std::vector<std::pair<int, int>> untouched;
  };
  const Case cases[] = {
      {"plain line", 0, "AB", {{0, 0}, {1, 0}}, {{2, 0}, {0, 1}}},
      {"carriage return goes to x 0", 2 * 19, "A\rB", {{2, 0}, {0, 0}}, {{1, 0}, {3, 0}}},
      {"line feed keeps x", 0, "AB\nC", {{0, 0}, {1, 0}, {2, 1}}, {{0, 1}, {1, 1}}},
      {"second line feed ends", 0, "A\nB\nC", {{0, 0}, {1, 1}}, {{2, 1}, {2, 2}, {0, 1}, {1, 0}}},
      {"cut before the glyph that does not fit", 0, "ABCDEFG", {{0, 0}, {4, 0}}, {{0, 1}}},
      {"pen beyond the right edge", 200, "A", {}, {{0, 0}, {1, 0}, {4, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Picture pic(5 * 19 + 10, 3 * 36);
    Decoder d(pic, 1, 3, false);
    ASSERT_EQ(d.draw_at(c.pen_x, 0, c.text), 0);
    for (auto [col, line] : c.painted) EXPECT_TRUE(cell_painted(pic, col * 19, line * 36, 19, 36)) << col << "," << line;
    for (auto [col, line] : c.untouched)
      EXPECT_TRUE(cell_untouched(pic, col * 19, line * 36, 19, 36)) << col << "," << line;
    // Nothing right of the last whole cell.
    EXPECT_TRUE(cell_untouched(pic, 5 * 19, 0, 10, 3 * 36));
  }
}

TEST(Draw, HostileTextStaysInsideThePicture) {
  // Every byte value, pens near every edge, pictures smaller than a glyph: nothing may be written
  // outside (the sanitizer build checks the accesses) and the result stays 0.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 5}, {18, 35}, {19, 36}, {101, 37}, {640, 80}};
  for (auto [w, h] : sizes) {
    for (int face = 0; face < kFontFaces; ++face) {
      for (uint32_t y : {0u, h / 2, h - 1, h + 100}) {
        Picture pic(w, h);
        Decoder d(pic, face, 3, false);
        EXPECT_EQ(d.draw_at(w > 3 ? w - 3 : 0, y, all.c_str()), 0);
        EXPECT_EQ(d.draw_at(0, y, all.c_str()), 0);
      }
    }
  }
}

TEST(DrawText, ArialGreyTransparentWithoutResizing) {
  Picture pic(120, 50);
  uint8_t* const before_ptr = pic.data;
  char text[] = "1'!";
  ASSERT_EQ(drawText(5, 10, pic.width, pic.height, 100, text, pic.data), 0);
  EXPECT_STREQ(text, "1!\"");  // remapped in place, as the callers are told
  EXPECT_EQ(pic.data, before_ptr);
  int ink = 0;
  for (uint32_t y = 0; y < pic.height; ++y) {
    for (uint32_t x = 0; x < pic.width; ++x) {
      const uint8_t l = pic.luma(x, y);
      if (l == 0x55) continue;
      EXPECT_EQ(l, 101);  // grey 100 -> Y 101, U = V = 128
      EXPECT_EQ(pic.pixel(x, y).u, 128);
      // Arial 24 cells: 36 rows from y 10, starting at x 5.
      EXPECT_TRUE(y >= 10 && y < 46 && x >= 5) << x << "," << y;
      ++ink;
    }
  }
  EXPECT_GT(ink, 30);
}

}  // namespace
