// NDVI rendering: the per-cell rule against the double formula, sampling positions, the mosaic,
// the palette, the legend bytes, and bounds of every buffer.
#include "capture/render/ndvi_render.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "capture/render/render_alloc.h"
#include "render_fixture.h"

namespace {

// The rule as the camera's readers define it: double precision, truncated, limited to 0..255.
int reference_value(uint16_t p, uint16_t q) {
  if (p == 0) return 0;
  const double d = p >= q ? static_cast<double>(p - q) : 0.0;
  const double v = ((d - q) / p + 1) * 128;
  const auto t = static_cast<long>(v);
  return t < 0 ? 0 : t > 255 ? 255 : static_cast<int>(t);
}

struct CellCase {
  const char* what;
  uint16_t p, q;
  int value;
  bool vegetation;
};

TEST(NdviCell, RulesAndBandEdges) {
  const CellCase cases[] = {
      {"P = 0 gives -1", 0, 0, 0, false},
      {"P = 0 whatever Q", 0, 4000, 0, false},
      {"Q = 0 limits 256 to 255", 100, 0, 255, false},
      {"Q > P gives D = 0, negative, limited to 0", 100, 101, 0, false},
      {"Q = P gives 0", 777, 777, 0, false},
      {"153 is below the band", 256, 103, 153, false},
      {"154 opens the band", 256, 102, 154, true},
      {"230 closes the band", 256, 26, 230, true},
      {"231 is above the band", 256, 25, 231, false},
      {"full-scale 16-bit samples", 65535, 1, 255, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ndviCellValue(c.p, c.q), c.value);
    EXPECT_EQ(reference_value(c.p, c.q), c.value);
    EXPECT_EQ(ndviIsVegetation(ndviCellValue(c.p, c.q)), c.vegetation);
  }
}

// The integer rule must give the very map the double formula gives: every pair of 12-bit samples,
// every 16-bit P against the Q values where truncation is closest to a step, and random 16-bit pairs.
TEST(NdviCell, IntegerRuleEqualsDoubleFormula) {
  uint64_t mismatches = 0;
  for (uint32_t p = 0; p < 4096; ++p)
    for (uint32_t q = 0; q < 4096; ++q)
      mismatches += ndviCellValue(static_cast<uint16_t>(p), static_cast<uint16_t>(q)) !=
                    reference_value(static_cast<uint16_t>(p), static_cast<uint16_t>(q));
  EXPECT_EQ(mismatches, 0u) << "12-bit pairs";

  for (uint32_t p = 1; p < 65536; ++p) {
    // Q where 256 (P - Q) / P lands on or just below a whole step, for a spread of steps.
    for (uint32_t step : {0u, 1u, 127u, 128u, 154u, 230u, 255u, 256u}) {
      const uint64_t exact = uint64_t{256 - step} * p;  // 256 Q for the Q that gives this step exactly
      for (uint64_t q : {exact / 256, exact / 256 + 1, exact / 256 == 0 ? 0 : exact / 256 - 1}) {
        if (q > 65535) continue;
        const auto pp = static_cast<uint16_t>(p), qq = static_cast<uint16_t>(q);
        mismatches += ndviCellValue(pp, qq) != reference_value(pp, qq);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "16-bit near-step pairs";

  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> sample(0, 65535);
  for (int n = 0; n < 4'000'000; ++n) {
    const auto p = static_cast<uint16_t>(sample(rng)), q = static_cast<uint16_t>(sample(rng));
    const auto near_q = static_cast<uint16_t>(p - (sample(rng) % (p / 2 + 1)));  // Q <= P: the useful half
    mismatches += ndviCellValue(p, q) != reference_value(p, q);
    mismatches += ndviCellValue(p, near_q) != reference_value(p, near_q);
  }
  EXPECT_EQ(mismatches, 0u) << "random 16-bit pairs";
}

// The map's own path (16 cells at a time where the PC has vectors) against the formula for every
// pair of 12-bit samples: one frame pair per P, whose cells sample Q = 0..4095. The cell rule, held
// to the formula above, stands for it: the emulated camera takes minutes over 16 million doubles.
TEST(NdviMap, EveryTwelveBitPairAsTheFormulaGives) {
  constexpr uint32_t W = 2 * 4096 + 2, H = 2;  // cell j samples column 2j + 2 of row 0
  std::vector<uint16_t> f1(W * H), f2(W * H, 0);
  for (uint32_t j = 0; j < 4096; ++j) f2[2 * j + 2] = static_cast<uint16_t>(j);
  std::vector<uint8_t> map(ndviMapSize(W, H));
  uint64_t mismatches = 0;
  for (uint32_t p = 0; p < 4096; ++p) {
    std::fill(f1.begin(), f1.end(), static_cast<uint16_t>(p));
    buildNdviMap(f1.data(), f2.data(), W, H, map.data());
    for (uint32_t q = 0; q < 4096; ++q)
      mismatches += map[q] != ndviCellValue(static_cast<uint16_t>(p), static_cast<uint16_t>(q));
  }
  EXPECT_EQ(mismatches, 0u);
}

// Frames (and a map) with an inaccessible page right after their last byte and before their first
// page: any read or write past either end faults.
class Guarded {
 public:
  explicit Guarded(size_t bytes) : bytes_(bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (bytes + page - 1) / page * page + 2 * page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    const size_t body = span_ - 2 * page;
    EXPECT_EQ(mprotect(base_ + page, body, PROT_READ | PROT_WRITE), 0);
    data_ = base_ + page + body - bytes;  // flush against the trailing guard page
  }
  ~Guarded() { munmap(base_, span_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  uint8_t* bytes() { return data_; }
  uint16_t* samples() { return reinterpret_cast<uint16_t*>(data_); }

 private:
  size_t bytes_, span_;
  uint8_t* base_;
  uint8_t* data_;
};

TEST(NdviMap, CellsSampleTheNextBlueSiteAndTheEdgeCellsStayInside) {
  // P = 256 everywhere, Q unique per position, so each cell's value names the position it read.
  constexpr uint32_t W = 8, H = 6;
  Guarded f1(W * H * 2), f2(W * H * 2), map(ndviMapSize(W, H));
  for (uint32_t i = 0; i < W * H; ++i) {
    f1.samples()[i] = 256;
    f2.samples()[i] = static_cast<uint16_t>(1 + i);
  }
  buildNdviMap(f1.samples(), f2.samples(), W, H, map.bytes());
  // Value 256 - Q = 255 - (row * 8 + column). Rows 2, 4, then 4 again for the last cell row (its
  // row 6 is outside); columns 2, 4, 6, then 6 again for the last column.
  const int expected[3][4] = {{255 - 18, 255 - 20, 255 - 22, 255 - 22},
                              {255 - 34, 255 - 36, 255 - 38, 255 - 38},
                              {255 - 34, 255 - 36, 255 - 38, 255 - 38}};
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(map.bytes()[i * 4 + j], expected[i][j]) << i << "," << j;
}

TEST(NdviMap, StatisticsOfIdenticalFramesAndOfAKnownShare) {
  constexpr uint32_t W = 16, H = 8;
  std::vector<uint16_t> f1(W * H, 3000), f2(W * H, 3000);
  std::vector<uint8_t> map(ndviMapSize(W, H));
  NdviStats s = buildNdviMap(f1.data(), f2.data(), W, H, map.data());
  EXPECT_EQ(s.vegetationPercent(), 0.0);
  EXPECT_EQ(s.ndviAverage(), -1.0);

  // Q = 1000 against P = 3000 gives 170 (NDVI 0.33, vegetation) in the top half of the frame.
  for (uint32_t r = 0; r < H; ++r)
    for (uint32_t c = 0; c < W; ++c) f2[r * W + c] = r < H / 2 ? 1000 : 3000;
  s = buildNdviMap(f1.data(), f2.data(), W, H, map.data());
  // Cell rows 0 to 3 sample rows 2, 4, 6 and 6: only the first lies in the top half.
  EXPECT_EQ(s.vegetation_cells, 8u);
  EXPECT_DOUBLE_EQ(s.vegetationPercent(), 25.0);
  EXPECT_DOUBLE_EQ(s.ndviAverage(), (170.0 * 8 / 32 - 128.0) / 128.0);
}

struct Site {
  char channel;  // 'R', 'G', 'B'
  int index;
};

TEST(NdviMosaic, PositionsAgainstAHandBuiltMap) {
  constexpr uint32_t W = 8, H = 8;
  const uint8_t m[16] = {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240};
  // Palette entry each position takes: blue averages four cells, greens two, red is the cell's own;
  // beyond the last row and column the last cell stands in.
  constexpr char B = 'B', G = 'G', R = 'R';
  const Site want[H][W] = {
      {{B, 40}, {G, 32}, {B, 56}, {G, 48}, {B, 72}, {G, 64}, {B, 80}, {G, 80}},
      {{G, 8}, {R, 0}, {G, 24}, {R, 16}, {G, 40}, {R, 32}, {G, 48}, {R, 48}},
      {{B, 104}, {G, 96}, {B, 120}, {G, 112}, {B, 136}, {G, 128}, {B, 144}, {G, 144}},
      {{G, 72}, {R, 64}, {G, 88}, {R, 80}, {G, 104}, {R, 96}, {G, 112}, {R, 112}},
      {{B, 168}, {G, 160}, {B, 184}, {G, 176}, {B, 200}, {G, 192}, {B, 208}, {G, 208}},
      {{G, 136}, {R, 128}, {G, 152}, {R, 144}, {G, 168}, {R, 160}, {G, 176}, {R, 176}},
      {{B, 200}, {G, 192}, {B, 216}, {G, 208}, {B, 232}, {G, 224}, {B, 240}, {G, 240}},
      {{G, 200}, {R, 192}, {G, 216}, {R, 208}, {G, 232}, {R, 224}, {G, 240}, {R, 240}},
  };
  Guarded map(sizeof m), mosaic(W * H * 2);
  std::memcpy(map.bytes(), m, sizeof m);
  paintNdviMosaic(map.bytes(), W, H, mosaic.samples());
  const NdviPalette& pal = ndviPalette();
  for (uint32_t r = 0; r < H; ++r)
    for (uint32_t c = 0; c < W; ++c) {
      const Site& s = want[r][c];
      const auto& table = s.channel == 'R' ? pal.red : s.channel == 'G' ? pal.green : pal.blue;
      EXPECT_EQ(mosaic.samples()[r * W + c], table[static_cast<size_t>(s.index)])
          << "row " << r << " column " << c << " " << s.channel << s.index;
    }
}

// Odd and tiny sizes: the map and mosaic stay inside their buffers (guard pages fault otherwise)
// and every mosaic sample is written.
TEST(NdviMosaic, EveryFrameShapeStaysInsideItsBuffers) {
  const std::pair<uint32_t, uint32_t> shapes[] = {{2, 2}, {3, 3}, {7, 5}, {8, 6}, {2, 9}, {33, 2}};
  for (auto [w, h] : shapes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Guarded f1(size_t{w} * h * 2), f2(size_t{w} * h * 2), map(ndviMapSize(w, h));
    for (size_t i = 0; i < size_t{w} * h; ++i) {
      f1.samples()[i] = static_cast<uint16_t>(1000 + i);
      f2.samples()[i] = 0xFFFF;  // never a palette value (those are multiples of 16 up to 4080)
    }
    buildNdviMap(f1.samples(), f2.samples(), w, h, map.bytes());
    paintNdviMosaic(map.bytes(), w, h, f2.samples());
    for (size_t i = 0; i < size_t{w} * h; ++i) ASSERT_LT(f2.samples()[i], 4096) << "sample " << i;
  }
}

// The one-pass computeNdvi paints what the map and the mosaic built apart give, whatever the shape.
TEST(NdviCompute, OnePassEqualsMapThenMosaic) {
  const std::pair<uint32_t, uint32_t> shapes[] = {{2, 2}, {5, 3}, {8, 6}, {9, 7}, {64, 33}, {130, 96}};
  std::mt19937 rng(5);
  for (auto [w, h] : shapes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const size_t n = size_t{w} * h;
    Guarded f1(n * 2), f2(n * 2);
    for (size_t i = 0; i < n; ++i) {
      const auto vis = static_cast<uint16_t>(rng() % 3000);
      f2.samples()[i] = vis;
      f1.samples()[i] = static_cast<uint16_t>(vis + rng() % 1000);
    }
    std::vector<uint8_t> map(ndviMapSize(w, h));
    const NdviStats apart = buildNdviMap(f1.samples(), f2.samples(), w, h, map.data());
    std::vector<uint16_t> mosaic(n);
    paintNdviMosaic(map.data(), w, h, mosaic.data());
    NdviStats together;
    ASSERT_EQ(computeNdvi(f1.samples(), f2.samples(), w, h, &together), 0);
    EXPECT_EQ(together.vegetation_cells, apart.vegetation_cells);
    EXPECT_EQ(together.value_sum, apart.value_sum);
    EXPECT_TRUE(std::equal(mosaic.begin(), mosaic.end(), f2.samples()));
  }
}

// The mosaic the rules give, written the plain way: each cell from the double formula at its
// sample position (two samples on, or two back at the edge), each mosaic sample from the palette and
// the cells around it, with the last cell row and column standing in beyond the map.
struct Reference {
  std::vector<uint16_t> mosaic;
  uint64_t vegetation = 0, sum = 0;
};
Reference reference_ndvi(const uint16_t* f1, const uint16_t* f2, uint32_t w, uint32_t h) {
  const uint32_t cols = w / 2, rows = h / 2;
  auto pos = [](uint32_t cell, uint32_t extent) { return 2 * cell + 2 < extent ? 2 * cell + 2 : 2 * cell; };
  Reference r;
  std::vector<int> map(size_t{cols} * rows);
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) {
      const size_t at = size_t{pos(i, h)} * w + pos(j, w);
      const int v = reference_value(f1[at], f2[at]);
      map[size_t{i} * cols + j] = v;
      r.vegetation += v >= 154 && v <= 230;
      r.sum += static_cast<uint64_t>(v);
    }
  auto cell = [&](uint32_t i, uint32_t j) {
    return map[size_t{std::min(i, rows - 1)} * cols + std::min(j, cols - 1)];
  };
  const NdviPalette& pal = ndviPalette();
  r.mosaic.resize(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t i = y / 2, j = x / 2;
      const auto a = static_cast<size_t>(cell(i, j)), b = static_cast<size_t>(cell(i + 1, j)),
                 c = static_cast<size_t>(cell(i, j + 1)), d = static_cast<size_t>(cell(i + 1, j + 1));
      uint16_t& out = r.mosaic[size_t{y} * w + x];
      if (y % 2 == 0)
        out = x % 2 == 0 ? pal.blue[(a + b + c + d) / 4] : pal.green[(a + b) / 2];
      else
        out = x % 2 == 0 ? pal.green[(a + c) / 2] : pal.red[a];
    }
  return r;
}

// Random frames of many shapes (a camera frame among them) against the plain reference, byte for
// byte: samples over the whole 16-bit range, P = 0, Q above P and Q = 0 all occur.
TEST(NdviCompute, MatchesThePlainReferenceOverRandomFrames) {
  const std::pair<uint32_t, uint32_t> shapes[] = {{2, 2},   {3, 3},   {67, 5},   {66, 9},
                                                  {130, 7}, {131, 6}, {200, 41}, {2592, 1944}};
  std::mt19937 rng(11);
  for (auto [w, h] : shapes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const size_t n = size_t{w} * h;
    Guarded f1(n * 2), f2(n * 2);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t kind = rng() % 8;
      const auto p = static_cast<uint16_t>(kind == 0 ? 0 : kind == 1 ? rng() : rng() % 4096);
      const auto q = static_cast<uint16_t>(kind == 2 ? 0 : kind == 3 ? rng() : p == 0 ? rng() % 4096 : rng() % p);
      f1.samples()[i] = p;
      f2.samples()[i] = q;
    }
    const Reference want = reference_ndvi(f1.samples(), f2.samples(), w, h);
    NdviStats got;
    ASSERT_EQ(computeNdvi(f1.samples(), f2.samples(), w, h, &got), 0);
    EXPECT_EQ(got.vegetation_cells, want.vegetation);
    EXPECT_EQ(got.value_sum, want.sum);
    size_t first_wrong = n;
    for (size_t i = 0; i < n && first_wrong == n; ++i)
      if (f2.samples()[i] != want.mosaic[i]) first_wrong = i;
    EXPECT_EQ(first_wrong, n) << "first wrong sample at row " << first_wrong / w << " column " << first_wrong % w;
  }
}

TEST(NdviCompute, FillsTheMosaicInPlaceAndFailsCleanlyWithoutMemory) {
  constexpr uint32_t W = 6, H = 4;
  std::vector<uint16_t> f1(W * H, 2000), f2(W * H, 500);
  NdviStats s;
  ASSERT_EQ(computeNdvi(f1.data(), f2.data(), W, H, &s), 0);
  const uint8_t v = ndviCellValue(2000, 500);  // 192, vegetation
  EXPECT_DOUBLE_EQ(s.vegetationPercent(), 100.0);
  EXPECT_EQ(f2[0], ndviPalette().blue[v]);
  EXPECT_EQ(f2[W + 1], ndviPalette().red[v]);

  std::vector<uint16_t> untouched(W * H, 500);
  const RenderAllocator saved = g_render_alloc;
  g_render_alloc.malloc = [](size_t) -> void* { return nullptr; };
  EXPECT_EQ(computeNdvi(f1.data(), untouched.data(), W, H, &s), -1);
  g_render_alloc = saved;
  EXPECT_EQ(untouched, std::vector<uint16_t>(W * H, 500));
  EXPECT_EQ(computeNdvi(f1.data(), f2.data(), 1, 1, &s), -1);
}

TEST(NdviPalette, TellingRowsMultiplesOf16AndShape) {
  const NdviPalette& p = ndviPalette();
  struct Row {
    int v, r, g, b;
  };
  const Row rows[] = {{0, 46, 3, 119},    {64, 24, 111, 188}, {124, 8, 210, 255},
                      {128, 0, 165, 0},   {154, 133, 211, 1}, {176, 251, 253, 4},
                      {208, 254, 85, 0},  {224, 252, 2, 3},   {255, 254, 0, 238}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.v);
    const auto v = static_cast<size_t>(row.v);
    EXPECT_EQ(p.red[v], row.r * 16);
    EXPECT_EQ(p.green[v], row.g * 16);
    EXPECT_EQ(p.blue[v], row.b * 16);
  }
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(p.red[i] % 16, 0) << i;
    EXPECT_EQ(p.green[i] % 16, 0) << i;
    EXPECT_EQ(p.blue[i] % 16, 0) << i;
  }
  // Direction of each stretch: +1 rises (never falls), -1 falls (never rises).
  struct Stretch {
    const char* what;
    const std::array<uint16_t, 256>* table;
    size_t from, to;
    int direction;
  };
  const Stretch stretches[] = {
      {"dark blue to cyan: red falls", &p.red, 0, 127, -1},
      {"dark blue to cyan: green rises", &p.green, 0, 127, +1},
      {"dark blue to cyan: blue rises", &p.blue, 0, 127, +1},
      {"green to yellow: red rises", &p.red, 128, 176, +1},
      {"yellow to red: green falls", &p.green, 176, 224, -1},
      {"red to magenta: blue rises", &p.blue, 224, 255, +1},
  };
  for (const Stretch& s : stretches)
    for (size_t i = s.from; i < s.to; ++i)
      EXPECT_GE(((*s.table)[i + 1] - (*s.table)[i]) * s.direction, 0) << s.what << " at " << i;
  // Ends of the stretches as the shape describes them.
  EXPECT_EQ(p.red[127], 0);
  EXPECT_NEAR(p.green[127] / 16, 215, 8);
  EXPECT_EQ(p.blue[127] / 16, 255);
  for (size_t i = 128; i <= 176; ++i) EXPECT_LE(p.blue[i] / 16, 4) << "blue stays off from green to yellow, " << i;
  EXPECT_LE(p.green[224] / 16, 2);
  // Smooth: apart from the break at NDVI 0 no neighbouring entries differ by more than 12 levels.
  for (auto* t : {&p.red, &p.green, &p.blue})
    for (size_t i = 0; i < 255; ++i)
      if (i != 127) {
        EXPECT_LE(std::abs((*t)[i + 1] / 16 - (*t)[i] / 16), 12) << i;
      }
}

// Every entry of the three tables, computed here from the palette's rules: the piecewise cubic
// Hermite curve through the fixed rows (the cool half closing at row 127 on 0, 215, 255) whose
// slopes are the end secants and, inside, 0 where the secants change sign or else their weighted
// harmonic mean; rounded to the nearest level, kept within 0..255, times 16.
TEST(NdviPalette, EveryEntryIsTheRoundedMonotoneCurveThroughTheFixedRows) {
  struct Row {
    int x;
    double r, g, b;
  };
  const std::vector<Row> cool = {{0, 46, 3, 119}, {64, 24, 111, 188}, {124, 8, 210, 255}, {127, 0, 215, 255}};
  const std::vector<Row> warm = {{128, 0, 165, 0},  {154, 133, 211, 1}, {176, 251, 253, 4},
                                 {208, 254, 85, 0}, {224, 252, 2, 3},   {255, 254, 0, 238}};
  auto curve = [](const std::vector<Row>& rows, double Row::*c, std::array<int, 256>& out) {
    const size_t n = rows.size();
    std::vector<double> h(n - 1), secant(n - 1), slope(n);
    for (size_t i = 0; i + 1 < n; ++i) {
      h[i] = rows[i + 1].x - rows[i].x;
      secant[i] = (rows[i + 1].*c - rows[i].*c) / h[i];
    }
    slope[0] = secant[0];
    slope[n - 1] = secant[n - 2];
    for (size_t i = 1; i + 1 < n; ++i) {
      if (secant[i - 1] * secant[i] <= 0) continue;  // slope stays 0
      const double a = 2 * h[i] + h[i - 1], b = h[i] + 2 * h[i - 1];
      slope[i] = (a + b) / (a / secant[i - 1] + b / secant[i]);
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      // y = y0 + s m0 + s^2 c2 + s^3 c3 over s = x - x0: the same cubic in powers of s.
      const double y0 = rows[i].*c, m0 = slope[i], m1 = slope[i + 1];
      const double c2 = (3 * secant[i] - 2 * m0 - m1) / h[i], c3 = (m0 + m1 - 2 * secant[i]) / (h[i] * h[i]);
      for (int x = rows[i].x; x <= rows[i + 1].x; ++x) {
        const double t = x - rows[i].x;
        const double y = y0 + t * (m0 + t * (c2 + t * c3));
        out[static_cast<size_t>(x)] = std::clamp(static_cast<int>(std::floor(y + 0.5)), 0, 255);
      }
    }
  };
  const NdviPalette& p = ndviPalette();
  const struct {
    const char* name;
    double Row::*component;
    const std::array<uint16_t, 256>* table;
  } components[] = {{"red", &Row::r, &p.red}, {"green", &Row::g, &p.green}, {"blue", &Row::b, &p.blue}};
  for (const auto& k : components) {
    std::array<int, 256> want{};
    curve(cool, k.component, want);
    curve(warm, k.component, want);
    for (size_t v = 0; v < 256; ++v) EXPECT_EQ((*k.table)[v], want[v] * 16) << k.name << " at " << v;
  }
}

TEST(NdviLegend, FortyRowsOfPaletteBytesInUyvyOrderWithTheTexts) {
  constexpr uint32_t W = 2592, H = 8;
  Picture pic(W, H);
  const std::vector<uint8_t> before = pic.copy();
  ASSERT_EQ(drawNdviLegend(&pic.data, W, H, 37.4), 0);
  pic.height = H + kNdviLegendRows;
  EXPECT_TRUE(std::equal(before.begin(), before.end(), pic.data)) << "the picture above the legend is kept";

  const uint8_t* row0 = pic.data + size_t{W} * 2 * H;
  // Byte x takes palette entry x / (W / 128): the left end is entry 0 (46, 3, 119), a quarter in
  // entry 64 (24, 111, 188), the right end entry 255 (254, 0, 238); U, Y, V, Y.
  const uint8_t left[4] = {172, 40, 138, 40};
  const uint8_t quarter[4] = {174, 96, 84, 96};
  const uint8_t right[4] = {194, 104, 222, 104};
  for (uint32_t r = 0; r < kNdviLegendRows; ++r) {
    const uint8_t* row = row0 + size_t{r} * W * 2;
    SCOPED_TRACE(r);
    EXPECT_EQ(0, std::memcmp(row, left, 4));
    EXPECT_EQ(0, std::memcmp(row + W / 2, quarter, 4));
    EXPECT_EQ(0, std::memcmp(row + 2 * W - 4, right, 4));
  }
  // The texts are white and sit at x 10, 1250 and 2510; between them the strip is palette only.
  auto white_pixels = [&](uint32_t x0, uint32_t x1) {
    int n = 0;
    for (uint32_t y = H; y < H + kNdviLegendRows; ++y)
      for (uint32_t x = x0; x < x1; ++x) n += pic.luma(x, y) == 235;
    return n;
  };
  EXPECT_GT(white_pixels(10, 70), 20);
  EXPECT_GT(white_pixels(1250, 1420), 40);
  EXPECT_GT(white_pixels(2510, 2570), 20);
  EXPECT_EQ(white_pixels(200, 1200), 0);
  EXPECT_EQ(white_pixels(0, 10), 0);
}

TEST(NdviLegend, FailedEnlargementLeavesThePictureAsItWas) {
  Picture pic(64, 4);
  uint8_t* const old = pic.data;
  const std::vector<uint8_t> before = pic.copy();
  const RenderAllocator saved = g_render_alloc;
  g_render_alloc.realloc = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_EQ(drawNdviLegend(&pic.data, 64, 4, 10.0), -1);
  g_render_alloc = saved;
  EXPECT_EQ(pic.data, old);
  EXPECT_EQ(pic.copy(), before);
}

// A fixed block over a test's memory, as a driver's mapped block is to the run.
struct VectorBlock : PictureBlock {
  explicit VectorBlock(std::vector<uint8_t>& memory) : v(memory) {}
  uint8_t* base() const override { return v.data(); }
  size_t capacity() const override { return v.size(); }
  uint32_t phys() const override { return 0; }
  std::vector<uint8_t>& v;
};

TEST(NdviLegend, AFixedBlockTakesTheLegendInItsRoomBelowOrNotAtAll) {
  // A driver block is never reallocated: the legend goes into the room below the picture, the same
  // bytes as on heap memory, and a room one row short leaves the picture as it was.
  constexpr uint32_t W = 2592, H = 4;
  Picture heap(W, H);
  ASSERT_EQ(drawNdviLegend(&heap.data, W, H, 12.0), 0);
  const size_t row = size_t{W} * 2, picture = row * H, legend = row * kNdviLegendRows;
  const RenderAllocator saved = g_render_alloc;
  g_render_alloc.realloc = [](void*, size_t) -> void* {
    ADD_FAILURE() << "a fixed block was reallocated";
    return nullptr;
  };
  for (const size_t short_by : {size_t{0}, row}) {
    SCOPED_TRACE(short_by);
    const Picture scene(W, H);
    const size_t above = 3 * row;  // room above, as a top banner leaves when it does not use it all
    std::vector<uint8_t> block(above + picture + legend - short_by, 0xEE);
    std::memcpy(block.data() + above, scene.data, picture);
    StillPicture still;
    ASSERT_TRUE(still.place(std::make_unique<VectorBlock>(block), W, H, above));
    const int result = drawNdviLegend(still, 12.0);
    EXPECT_EQ(still.data(), block.data() + above);
    if (short_by == 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(still.height(), H + kNdviLegendRows);
      EXPECT_EQ(std::memcmp(block.data() + above, heap.data, picture + legend), 0);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(still.height(), H);
      EXPECT_EQ(std::memcmp(block.data() + above, scene.data, picture), 0);
      EXPECT_TRUE(std::all_of(block.begin() + static_cast<long>(above + picture), block.end(),
                              [](uint8_t b) { return b == 0xEE; }));
    }
  }
  g_render_alloc = saved;
}

}  // namespace
