// Banner composition on still pictures: layout, growth, band, placements and failure paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "capture/render/banner.h"
#include "capture/render/render_alloc.h"
#include "capture/render/text_render.h"
#include "render_fixture.h"

namespace {

constexpr uint32_t kW = 2592;
constexpr uint32_t kH = 1944;

// A camera-sized picture with a smooth gradient, so a person can see the banner against content.
void fill_scene(Picture& pic) {
  for (uint32_t y = 0; y < pic.height; ++y) {
    for (uint32_t x = 0; x < pic.width; x += 2) {
      uint8_t* p = pic.data + (size_t{y} * pic.width + x) * 2;
      p[0] = static_cast<uint8_t>(96 + x * 64 / pic.width);
      p[1] = static_cast<uint8_t>(60 + y * 120 / pic.height);
      p[2] = static_cast<uint8_t>(160 - y * 40 / pic.height);
      p[3] = p[1];
    }
  }
}

bool row_has_ink(const Picture& pic, uint32_t y) {
  for (uint32_t x = 0; x < pic.width; ++x)
    if (pic.luma(x, y) == 235) return true;
  return false;
}
bool row_is(const Picture& pic, uint32_t y, Yuv colour) {
  for (uint32_t x = y == 0 ? 1 : 0; x < pic.width; ++x)
    if (!(pic.pixel(x, y) == colour)) return false;
  return true;
}
bool rows_equal(const Picture& pic, uint32_t y, const std::vector<uint8_t>& old, uint32_t old_y, uint32_t n) {
  const size_t row = size_t{pic.width} * 2;
  return std::memcmp(pic.data + y * row, old.data() + old_y * row, n * row) == 0;
}

// Writes a UYVY picture as a baseline JPEG for a person to look at.
bool write_jpeg(const Picture& pic, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = pic.width;
  c.image_height = pic.height;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> line(size_t{pic.width} * 3);
  while (c.next_scanline < c.image_height) {
    const uint32_t y = c.next_scanline;
    for (uint32_t x = 0; x < pic.width; ++x) {
      const Yuv p = pic.pixel(x, y);
      line[x * 3] = p.y;
      line[x * 3 + 1] = p.u;
      line[x * 3 + 2] = p.v;
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

TEST(Banner, OutsideBottomGrowsToAMultipleOf16) {
  Picture pic(kW, kH);
  fill_scene(pic);
  const auto before = pic.copy();
  ASSERT_EQ(addStillBanner(&pic.width, &pic.height, "BOTTOM", "Station 12 - North gate", &pic.data), 0);
  ASSERT_EQ(pic.width, kW);
  ASSERT_EQ(pic.height, 1984u);
  EXPECT_TRUE(rows_equal(pic, 0, before, 0, kH));
  for (uint32_t y = kH; y < 1980; ++y) EXPECT_TRUE(row_is(pic, y, kBlack) || row_has_ink(pic, y)) << y;
  int ink_rows = 0;
  for (uint32_t y = kH; y < 1980; ++y) ink_rows += row_has_ink(pic, y);
  EXPECT_GT(ink_rows, 18);
  for (uint32_t y = 1980; y < 1984; ++y) EXPECT_TRUE(row_is(pic, y, kBlack)) << y;
  // 23 Courier cells of 19 pixels from x 0; nothing is drawn right of them.
  for (uint32_t y = kH; y < 1984; ++y)
    for (uint32_t x = 23 * 19; x < kW; x += 7) ASSERT_EQ(pic.pixel(x, y), kBlack) << x << "," << y;

  // The picture a person looks at to judge the banner.
  EXPECT_TRUE(write_jpeg(pic, std::string(ORVA_RENDER_ARTEFACT_DIR) + "/banner_bottom.jpg"));
}

TEST(Banner, OutsideTopShiftsThePictureBelowTheBand) {
  Picture pic(kW, kH);
  fill_scene(pic);
  const auto before = pic.copy();
  ASSERT_EQ(addStillBanner(&pic.width, &pic.height, "TOP", "Station 12 - North gate", &pic.data), 0);
  ASSERT_EQ(pic.height, 1984u);
  EXPECT_TRUE(rows_equal(pic, 40, before, 0, kH));
  int ink_rows = 0;
  for (uint32_t y = 0; y < 36; ++y) ink_rows += row_has_ink(pic, y);
  EXPECT_GT(ink_rows, 18);
  for (uint32_t y = 36; y < 40; ++y) EXPECT_TRUE(row_is(pic, y, kBlack)) << y;
  EXPECT_TRUE(write_jpeg(pic, std::string(ORVA_RENDER_ARTEFACT_DIR) + "/banner_top.jpg"));
}

TEST(Banner, InsidePlacementsChangeOnlyInkAndItsChroma) {
  struct Case {
    const char* placement;
    uint32_t first_row;
  };
  for (const Case& c : {Case{"ITOP", 0}, Case{"IBOTTOM", 1908}}) {
    SCOPED_TRACE(c.placement);
    Picture pic(kW, kH);
    fill_scene(pic);
    uint8_t* const ptr = pic.data;
    const auto before = pic.copy();
    ASSERT_EQ(addStillBanner(&pic.width, &pic.height, c.placement, "Gate 7: 'open' & dry!", &pic.data), 0);
    EXPECT_EQ(pic.data, ptr);
    EXPECT_EQ(pic.width, kW);
    EXPECT_EQ(pic.height, kH);
    size_t ink = 0;
    for (size_t pair = 0; pair < pic.size(); pair += 4) {
      const uint32_t row = static_cast<uint32_t>(pair / (kW * 2));
      const bool y0 = pic.data[pair + 1] != before[pair + 1], y1 = pic.data[pair + 3] != before[pair + 3];
      if (y0 || y1) {
        ASSERT_TRUE(row >= c.first_row && row < c.first_row + 36) << row;
        ASSERT_TRUE((!y0 || pic.data[pair + 1] == 235) && (!y1 || pic.data[pair + 3] == 235));
        ink += y0 + y1;
      } else {
        ASSERT_EQ(pic.data[pair], before[pair]) << pair;
        ASSERT_EQ(pic.data[pair + 2], before[pair + 2]) << pair;
      }
    }
    EXPECT_GT(ink, 500u);
  }
}

TEST(Banner, BandHeight) {
  // Picture height -> grown height; the band covers the glyph height rounded up to 16 rows.
  struct Case {
    const char* placement;
    const char* text;
    uint32_t height, grown;
  };
  const Case cases[] = {
      {"BOTTOM", "exact", 1948, 1984},  // 1948 + 36 is already a multiple of 16
      {"BOTTOM", "", 1944, 1984},       // an empty text still adds the black band
      {"TOP", "", 100, 144},
      {"BOTTOM", "x", 13, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.placement) + " " + std::to_string(c.height));
    Picture pic(64, c.height);
    const auto before = pic.copy();
    ASSERT_EQ(addStillBanner(&pic.width, &pic.height, c.placement, c.text, &pic.data), 0);
    ASSERT_EQ(pic.height, c.grown);
    const bool top = c.placement[0] == 'T';
    const uint32_t band = c.grown - c.height;
    EXPECT_TRUE(rows_equal(pic, top ? band : 0, before, 0, c.height));
    for (uint32_t y = top ? 0 : c.height; y < (top ? band : c.grown); ++y)
      EXPECT_TRUE(row_is(pic, y, kBlack) || row_has_ink(pic, y)) << y;
    if (!*c.text) {
      EXPECT_TRUE(row_is(pic, top ? 0 : c.height, kBlack));
    }
  }
}

TEST(Banner, RoomAboveThePictureTakesATopBandWithoutMovingIt) {
  // A picture that starts some rows into its allocation is finished byte for byte as the same
  // picture without room; a top band that fits in the room is drawn there with no reallocation.
  constexpr uint32_t W = 64;
  struct Case {
    const char* legend;
    const char* placement;
    const char* transparency;
    uint32_t height;
    int room_rows;  // rows of room beyond (or short of) the top band's own
    bool in_room;   // the band takes the room: nothing is reallocated
  };
  const Case cases[] = {
      {"room exactly the band", "TOP", "OFF", 100, 0, true},
      {"room to spare", "TOP", "OFF", 100, 3, true},
      {"band taller than the picture", "TOP", "OFF", 4, 0, true},
      {"transparent band taller than the picture", "TOP", "ON", 4, 0, true},
      {"room one row short: the picture moves down", "TOP", "OFF", 100, -1, false},
      {"bottom band: the room stays", "BOTTOM", "OFF", 100, 5, false},
      {"inside banner: the room stays", "ITOP", "ON", 100, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const BannerStyle style{"Courier_New", 24, "WHITE", "BLACK", c.transparency, c.placement, "left", "UYVY"};
    Picture expected(W, c.height);
    std::string text = "Station 12";
    ASSERT_EQ(DrawDateTime(text.data(), style.face, style.size, style.foreground, style.background,
                           style.transparency, style.placement, style.alignment, style.pixel_format, &expected.data,
                           &expected.width, &expected.height),
              0);

    const Picture scene(W, c.height);
    const size_t band = stillBannerTopBytes(W, c.height);
    const auto room = static_cast<size_t>(static_cast<long>(band) + c.room_rows * long{W} * 2);
    StillPicture picture;
    ASSERT_TRUE(picture.allocateHeap(W, c.height, room, 0));
    std::memset(picture.data() - room, 0xEE, room);  // leftover memory no renderer colour produces
    std::memcpy(picture.data(), scene.data, scene.size());
    const RenderAllocator saved = g_render_alloc;
    if (c.in_room) g_render_alloc.realloc = [](void*, size_t) -> void* { return nullptr; };
    text = "Station 12";
    const int result = drawBanner(picture, text.data(), style);
    g_render_alloc = saved;
    ASSERT_EQ(result, 0);
    EXPECT_EQ(picture.width(), expected.width);
    ASSERT_EQ(picture.height(), expected.height);
    EXPECT_EQ(picture.roomAbove(), c.in_room ? room - band : room);
    EXPECT_EQ(std::memcmp(picture.data(), expected.data, expected.size()), 0);
  }
}

// A fixed block over a test's memory, as a driver's mapped block is to the run.
struct VectorBlock : PictureBlock {
  explicit VectorBlock(std::vector<uint8_t>& memory) : v(memory) {}
  uint8_t* base() const override { return v.data(); }
  size_t capacity() const override { return v.size(); }
  uint32_t phys() const override { return 0x82000000u; }
  std::vector<uint8_t>& v;
};

TEST(Banner, AFixedBlockIsDrawnInItsRoomAndNeverReallocated) {
  // A driver block cannot be reallocated: an outside band goes into the room kept above or below the
  // picture, finished byte for byte as on heap memory; where the room is short the banner fails and
  // leaves the picture as it was.
  constexpr uint32_t W = 64, H = 100;
  struct Case {
    const char* legend;
    const char* placement;
    bool room_above;  // a top band's worth of room above the picture
    bool room_below;  // a band's worth of room below it, give or take below_rows
    int below_rows;
    bool fits;
  };
  const Case cases[] = {
      {"top band in the room above", "TOP", true, false, 0, true},
      {"top band with room only below: the picture shifts down in the block", "TOP", false, true, 0, true},
      {"top band without room: the picture cannot move", "TOP", false, false, 0, false},
      {"bottom band in the room below", "BOTTOM", false, true, 0, true},
      {"bottom band, room one row short", "BOTTOM", false, true, -1, false},
      {"inside banner needs no room", "IBOTTOM", false, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Picture expected(W, H);
    ASSERT_EQ(addStillBanner(&expected.width, &expected.height, c.placement, "Station 12", &expected.data), 0);

    const Picture scene(W, H);
    const size_t band = stillBannerTopBytes(W, H);
    const size_t above = c.room_above ? band : 0;
    const size_t below = c.room_below ? band + static_cast<size_t>(c.below_rows * long{W} * 2) : 0;
    std::vector<uint8_t> block(above + scene.size() + below, 0xEE);
    std::memcpy(block.data() + above, scene.data, scene.size());
    StillPicture picture;
    ASSERT_TRUE(picture.place(std::make_unique<VectorBlock>(block), W, H, above));
    const RenderAllocator saved = g_render_alloc;
    g_render_alloc.realloc = [](void*, size_t) -> void* {
      ADD_FAILURE() << "a fixed block was reallocated";
      return nullptr;
    };
    const int result = addStillBanner(picture, c.placement, "Station 12");
    g_render_alloc = saved;
    EXPECT_GE(picture.data(), block.data());
    EXPECT_LE(picture.data() + picture.bytes(), block.data() + block.size());
    if (!c.fits) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(picture.height(), H);
      EXPECT_EQ(picture.roomAbove(), above);
      EXPECT_EQ(std::memcmp(block.data() + above, scene.data, scene.size()), 0);
      continue;
    }
    ASSERT_EQ(result, 0);
    ASSERT_EQ(picture.height(), expected.height);
    EXPECT_EQ(std::memcmp(picture.data(), expected.data, expected.size()), 0);
    EXPECT_EQ(picture.phys(), 0x82000000u + picture.roomAbove()) << "the block's address follows the picture";
  }
}

TEST(DrawDateTime, WordsAndLayout) {
  // Opaque blue cells on an inside banner make the laid-out text block visible: legend, words,
  // picture width, and the painted block expected (first column, width, height).
  struct Case {
    const char* legend;
    const char* face;
    int size;
    const char* align;
    const char* text;
    uint32_t width;
    uint32_t x, w, h;
  };
  const Case cases[] = {
      {"Courier 24 left", "Courier_New", 24, "left", "AB", 200, 0, 38, 36},
      {"Courier 24 right", "Courier_New", 24, "right", "AB", 200, 162, 38, 36},
      {"Courier 24 middle", "Courier_New", 24, "middle", "AB", 200, 81, 38, 36},
      {"unknown size selects 16", "Courier_New", 10, "left", "AB", 200, 0, 26, 23},
      {"unknown face selects Arial", "courier_new", 24, "left", "00", 200, 0, 36, 36},
      {"Arial 8", "Arial", 8, "left", "00", 200, 0, 12, 14},
      {"unknown alignment is left", "Arial", 12, "Right", "00", 200, 0, 18, 18},
      // 20 cells of 19 span the 100-pixel picture: laid out as 99 wide, so right puts the pen
      // at x 1, and five whole cells fit.
      {"wider than the picture", "Courier_New", 24, "right", "ABCDEFGHIJKLMNOPQRST", 100, 1, 95, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Picture pic(c.width, 60);
    std::string text = c.text;
    ASSERT_EQ(DrawDateTime(text.data(), c.face, c.size, "WHITE", "BLUE", "OFF", "ITOP", c.align, "UYVY", &pic.data,
                           &pic.width, &pic.height),
              0);
    for (uint32_t y = 0; y < pic.height; ++y) {
      for (uint32_t x = 0; x < pic.width; ++x) {
        if (x == 0 && y == 0) continue;
        const bool inside = x >= c.x && x < c.x + c.w && y < c.h;
        const uint8_t l = pic.luma(x, y);
        ASSERT_EQ(inside, l == 235 || l == 40) << x << "," << y << " luma " << int(l);
      }
    }
  }
}

TEST(DrawDateTime, ColourAndFormatWords) {
  struct Case {
    const char* fg;
    const char* format;
    Yuv ink;
    int y_pos, u_pos, v_pos;  // positions in a pair of first luma, U, V
  };
  const Case cases[] = {
      {"RED", "UYVY", {81, 90, 239}, 1, 0, 2},   {"GREEN", "VYUY", {144, 53, 34}, 1, 2, 0},
      {"BLUE", "YUYV", {40, 239, 109}, 0, 1, 3}, {"WHITE", "YVYU", {235, 128, 128}, 0, 3, 1},
      {"white", "yuyv", {16, 128, 128}, 1, 0, 2},  // no match: black ink, UYVY
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fg);
    Picture pic(40, 40);
    std::memset(pic.data, 0x55, pic.size());
    std::string text = "|";
    ASSERT_EQ(DrawDateTime(text.data(), "Arial", 24, c.fg, "BLACK", "ON", "ITOP", "left", c.format, &pic.data,
                           &pic.width, &pic.height),
              0);
    bool found = false;
    for (size_t pair = 0; pair < pic.size() && !found; pair += 4) {
      if (pic.data[pair + c.y_pos] != 0x55) {
        EXPECT_EQ(pic.data[pair + c.y_pos], c.ink.y);
        EXPECT_EQ(pic.data[pair + c.u_pos], c.ink.u);
        EXPECT_EQ(pic.data[pair + c.v_pos], c.ink.v);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(DrawDateTime, TransparentOutsideBandShowsBlackNotLeftoverMemory) {
  // Arial 12 (18 rows): the added rows that hold no old picture rows are black behind the ink.
  struct Case {
    const char* placement;
    const char* format;
    uint32_t height, grown, black_from, black_to;
  };
  const Case cases[] = {
      {"BOTTOM", "UYVY", 20, 48, 20, 48},
      {"BOTTOM", "YUYV", 20, 48, 20, 48},
      {"TOP", "UYVY", 4, 32, 4, 28},  // a band taller than the picture: its first rows are the old ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.placement) + " " + c.format);
    Picture pic(64, c.height);
    std::string text = "Ab";
    ASSERT_EQ(DrawDateTime(text.data(), "Arial", 12, "WHITE", "BLACK", "ON", c.placement, "left", c.format,
                           &pic.data, &pic.width, &pic.height),
              0);
    ASSERT_EQ(pic.height, c.grown);
    const bool uy = c.format[0] == 'U';
    for (size_t i = size_t{c.black_from} * 64 * 2; i < size_t{c.black_to} * 64 * 2; ++i) {
      const bool luma = (i % 2 == 1) == uy;
      if (luma) {
        ASSERT_TRUE(pic.data[i] == 16 || pic.data[i] == 235) << i;
      } else {
        ASSERT_EQ(pic.data[i], 128) << i;
      }
    }
  }
}

TEST(Banner, TextBeyond511BytesIsNotUsed) {
  // Carriage returns draw nothing; only a glyph after them shows whether they were all taken.
  for (size_t returns : {510u, 511u, 4000u}) {
    SCOPED_TRACE(returns);
    Picture pic(100, 40);
    const auto before = pic.copy();
    const std::string text = std::string(returns, '\r') + "MM";
    ASSERT_EQ(addStillBanner(&pic.width, &pic.height, "ITOP", text.c_str(), &pic.data), 0);
    EXPECT_EQ(pic.copy() != before, returns < 511);
  }
}

TEST(Banner, UnknownPlacementsAndHostileText) {
  std::string hostile;
  for (int i = 0; i < 700; ++i) hostile += static_cast<char>(1 + i % 255);
  for (const char* placement : std::initializer_list<const char*>{"top", "Bottom", "itop", "", "TOPX", "IBOTTO", nullptr}) {
    Picture pic(64, 48);
    const auto before = pic.copy();
    uint8_t* const ptr = pic.data;
    EXPECT_EQ(addStillBanner(&pic.width, &pic.height, placement, hostile.c_str(), &pic.data), 0);
    EXPECT_EQ(pic.data, ptr);
    EXPECT_EQ(pic.height, 48u);
    EXPECT_EQ(pic.copy(), before);
  }
  for (const char* placement : {"TOP", "BOTTOM", "ITOP", "IBOTTOM"}) {
    for (uint32_t w : {1u, 2u, 19u, 641u}) {
      Picture pic(w, 7);
      EXPECT_EQ(addStillBanner(&pic.width, &pic.height, placement, hostile.c_str(), &pic.data), 0) << placement;
      EXPECT_EQ(pic.height % 16 == 0, placement[0] != 'I') << placement;
      // Below the text line the band is background, odd widths (pairs across rows) included.
      if (placement[0] != 'I') {
        EXPECT_EQ(pic.height, 48u);
        EXPECT_TRUE(row_is(pic, placement[0] == 'T' ? 40 : 47, kBlack)) << placement << " " << w;
      }
    }
  }
}

// Allocation functions that fail from the n-th call on.
int g_calls_left = 0;
void* failing_malloc(size_t n) { return g_calls_left-- > 0 ? std::malloc(n) : nullptr; }
void* failing_calloc(size_t a, size_t b) { return g_calls_left-- > 0 ? std::calloc(a, b) : nullptr; }
void* failing_realloc(void* p, size_t n) { return g_calls_left-- > 0 ? std::realloc(p, n) : nullptr; }

TEST(Banner, AllocationFailureLeavesThePictureAsItWas) {
  // Allocations of the banner step in order: record, text copy, enlarged picture.
  struct Case {
    const char* placement;
    int succeed;
    const char* function;
    const char* message;
  };
  const Case cases[] = {
      {"BOTTOM", 0, "register_base_ptr_font_decode", "failed to allocate memory for font"},
      {"BOTTOM", 1, "DrawDateTime", "failed to allocate memory for banner content"},
      {"BOTTOM", 2, "post_init_structure_member", "failed to reallocate memory for yuv buffer"},
      {"TOP", 2, "post_init_structure_member", "failed to reallocate memory for yuv buffer"},
  };
  const RenderAllocator saved = g_render_alloc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Picture pic(kW, 100);
    fill_scene(pic);
    const auto before = pic.copy();
    uint8_t* const ptr = pic.data;
    g_render_alloc = {failing_malloc, failing_calloc, failing_realloc};
    g_calls_left = c.succeed;
    testing::internal::CaptureStderr();
    const int result = addStillBanner(&pic.width, &pic.height, c.placement, "Station 12", &pic.data);
    const std::string err = testing::internal::GetCapturedStderr();
    g_render_alloc = saved;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pic.data, ptr);
    EXPECT_EQ(pic.width, kW);
    EXPECT_EQ(pic.height, 100u);
    EXPECT_EQ(pic.copy(), before);
    EXPECT_EQ(err.rfind(std::string("[snapwright] func ") + c.function + "() [line ", 0), 0u) << err;
    EXPECT_NE(err.find(std::string("] : ") + c.message + "\n"), std::string::npos) << err;
  }
}

}  // namespace

namespace {

TEST(DrawText, AllocationFailureLeavesThePictureAsItWas) {
  const std::pair<int, const char*> cases[] = {
      {0, "register_base_ptr_font_decode() [line "},
      {1, "drawText() [line "},
  };
  const RenderAllocator saved = g_render_alloc;
  for (const auto& [succeed, where] : cases) {
    Picture pic(200, 40);
    const auto before = pic.copy();
    char text[] = "-1.0";
    g_render_alloc = {failing_malloc, failing_calloc, failing_realloc};
    g_calls_left = succeed;
    testing::internal::CaptureStderr();
    const int result = drawText(10, 0, pic.width, pic.height, 255, text, pic.data);
    const std::string err = testing::internal::GetCapturedStderr();
    g_render_alloc = saved;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pic.copy(), before);
    EXPECT_NE(err.find(where), std::string::npos) << err;
  }
}

}  // namespace
