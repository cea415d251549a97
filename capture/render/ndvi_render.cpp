// NDVI map of a frame pair, the false-colour mosaic painted from it, and the legend strip.
#include "capture/render/ndvi_render.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/render/render_alloc.h"
#include "capture/render/text_render.h"
#include "common/logger.h"

#define MOD "ndvi"

namespace {

// Fixed rows of the palette (8-bit components) and the shape between them: dark blue turning cyan
// up to NDVI 0, then green to yellow, yellow to red, red to magenta. Row 127 closes the cool half,
// which breaks to full green at 128.
struct Knot {
  int x;
  int r, g, b;
};
constexpr Knot kCool[] = {{0, 46, 3, 119}, {64, 24, 111, 188}, {124, 8, 210, 255}, {127, 0, 215, 255}};
constexpr Knot kWarm[] = {{128, 0, 165, 0},   {154, 133, 211, 1}, {176, 251, 253, 4},
                          {208, 254, 85, 0},  {224, 252, 2, 3},   {255, 254, 0, 238}};

// Monotone cubic (Fritsch-Carlson) through the knots of one component: smooth, passes every knot
// exactly and never overshoots, so a rising or falling stretch stays so after rounding.
template <size_t N>
constexpr void fill_component(const Knot (&k)[N], int Knot::*c, std::array<uint16_t, 256>& out) {
  double d[N - 1] = {};
  double m[N] = {};
  for (size_t i = 0; i + 1 < N; ++i) d[i] = static_cast<double>(k[i + 1].*c - k[i].*c) / (k[i + 1].x - k[i].x);
  m[0] = d[0];
  m[N - 1] = d[N - 2];
  for (size_t i = 1; i + 1 < N; ++i) {
    if (d[i - 1] * d[i] <= 0) {
      m[i] = 0;
    } else {
      const double h0 = k[i].x - k[i - 1].x, h1 = k[i + 1].x - k[i].x;
      const double w1 = 2 * h1 + h0, w2 = h1 + 2 * h0;
      m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i]);
    }
  }
  for (size_t i = 0; i + 1 < N; ++i) {
    const double h = k[i + 1].x - k[i].x;
    for (int x = k[i].x; x <= k[i + 1].x; ++x) {
      const double t = (x - k[i].x) / h;
      const double t2 = t * t, t3 = t2 * t;
      const double y = (2 * t3 - 3 * t2 + 1) * (k[i].*c) + (t3 - 2 * t2 + t) * h * m[i] +
                       (-2 * t3 + 3 * t2) * (k[i + 1].*c) + (t3 - t2) * h * m[i + 1];
      const int v = std::clamp(static_cast<int>(y + 0.5), 0, 255);
      out[static_cast<size_t>(x)] = static_cast<uint16_t>(v * 16);
    }
  }
}

constexpr NdviPalette make_palette() {
  NdviPalette p{};
  for (auto [c, table] : {std::pair{&Knot::r, &p.red}, std::pair{&Knot::g, &p.green}, std::pair{&Knot::b, &p.blue}}) {
    fill_component(kCool, c, *table);
    fill_component(kWarm, c, *table);
  }
  return p;
}

constexpr NdviPalette kPalette = make_palette();

// Same-colour sample position of a cell along one axis: two samples on, or two back at the edge.
constexpr uint32_t sample_pos(uint32_t cell, uint32_t extent) { return 2 * cell + 2 < extent ? 2 * cell + 2 : 2 * cell; }

struct RowTotals {
  uint32_t vegetation = 0;
  uint32_t sum = 0;  // a row of at most 32767 cells cannot overflow these
};

// Totals of a map row, eight cells at a time in 16-bit lanes where the target has vector registers
// (a target without them emulates the lanes one by one: a quarter of the camera's NDVI time under
// the emulator). A lane takes one cell in eight, so up to 2048 cells it holds at most 256 x 255: no
// overflow.
using U8x8 = uint8_t __attribute__((vector_size(8)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
RowTotals row_totals(const uint8_t* row, uint32_t cols) {
  RowTotals t;
  uint32_t j = 0;
#if defined(__SSE2__) || defined(__ARM_NEON)
  if (cols <= 2048) {
    U16x8 sum = {}, vegetation = {};
    for (; j + 8 <= cols; j += 8) {
      U8x8 v;
      std::memcpy(&v, row + j, sizeof v);
      const U16x8 w = __builtin_convertvector(v, U16x8);
      sum += w;
      vegetation -= (w >= kNdviVegetationLow) & (w <= kNdviVegetationHigh);  // a true lane is all ones
    }
    for (int k = 0; k < 8; ++k) {
      t.sum += sum[k];
      t.vegetation += vegetation[k];
    }
  }
#endif
  for (; j < cols; ++j) {
    t.vegetation += ndviIsVegetation(row[j]) ? 1u : 0u;
    t.sum += row[j];
  }
  return t;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Where the PC running the simulation has AVX-512 with byte permutes, the map and the mosaic take
// 16 and 32 cells per step; one cell at a time, they took 2 ms each of a camera frame. The camera
// has no vector unit and takes the cells one at a time (build_row's loop, paint_pairs): both give
// the same map and mosaic.
#define ORVA_NDVI_VECTOR 1
// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector, which it then reports as
// used uninitialized (GCC bug 105593, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define ORVA_NDVI_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi")))

struct alignas(64) Palette8 {
  uint8_t red[256], green[256], blue[256];
};
constexpr Palette8 make_palette8() {
  Palette8 p{};
  for (size_t i = 0; i < 256; ++i) {
    p.red[i] = static_cast<uint8_t>(kPalette.red[i] / 16);
    p.green[i] = static_cast<uint8_t>(kPalette.green[i] / 16);
    p.blue[i] = static_cast<uint8_t>(kPalette.blue[i] / 16);
  }
  return p;
}
constexpr Palette8 kPalette8 = make_palette8();

// Sample order of a row: lanes 0-31 of the first vector and 32-63 of the second, alternating.
alignas(64) constexpr uint16_t kInterleaveLow[32] = {0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39,
                                                     8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
alignas(64) constexpr uint16_t kInterleaveHigh[32] = {16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55,
                                                      24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};

struct Table256 {
  __m512i t0, t1, t2, t3;
};

ORVA_NDVI_VECTOR_TARGET Table256 load_table(const uint8_t* t) {
  return {_mm512_load_si512(t), _mm512_load_si512(t + 64), _mm512_load_si512(t + 128), _mm512_load_si512(t + 192)};
}

// 32 palette samples (entry x 16) for 32 indices in 16-bit lanes. The byte permutes look up both
// bytes of each lane; the high byte (index 0) is masked off.
ORVA_NDVI_VECTOR_TARGET __m512i lookup(const Table256& t, __m512i index) {
  const __m512i low = _mm512_permutex2var_epi8(t.t0, index, t.t1);   // entries 0-127 by bits 0-6
  const __m512i high = _mm512_permutex2var_epi8(t.t2, index, t.t3);  // entries 128-255
  const __m512i bytes = _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
  return _mm512_slli_epi16(_mm512_and_si512(bytes, _mm512_set1_epi16(0x00FF)), 4);
}

ORVA_NDVI_VECTOR_TARGET __m512i cells(const uint8_t* m) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)));
}

// Column pairs from 0 while a whole step of 32 and its right neighbours lie inside [0, full];
// returns where the single-sample painting takes over.
template <bool kBottom>
ORVA_NDVI_VECTOR_TARGET size_t paint_vector(const uint8_t* m0, const uint8_t* m1, size_t full, uint16_t* top,
                                            uint16_t* bottom) {
  const Table256 red = load_table(kPalette8.red), green = load_table(kPalette8.green),
                 blue = load_table(kPalette8.blue);
  const __m512i low = _mm512_load_si512(kInterleaveLow), high = _mm512_load_si512(kInterleaveHigh);
  size_t k = 0;
  for (; k + 32 <= full; k += 32) {
    const __m512i a = cells(m0 + k), b = cells(m1 + k), c = cells(m0 + k + 1), d = cells(m1 + k + 1);
    const __m512i ab = _mm512_add_epi16(a, b);
    const __m512i bl = lookup(blue, _mm512_srli_epi16(_mm512_add_epi16(ab, _mm512_add_epi16(c, d)), 2));
    const __m512i gt = lookup(green, _mm512_srli_epi16(ab, 1));
    _mm512_storeu_si512(top + 2 * k, _mm512_permutex2var_epi16(bl, low, gt));
    _mm512_storeu_si512(top + 2 * k + 32, _mm512_permutex2var_epi16(bl, high, gt));
    if constexpr (kBottom) {
      const __m512i gb = lookup(green, _mm512_srli_epi16(_mm512_add_epi16(a, c), 1));
      const __m512i rd = lookup(red, a);
      _mm512_storeu_si512(bottom + 2 * k, _mm512_permutex2var_epi16(gb, low, rd));
      _mm512_storeu_si512(bottom + 2 * k + 32, _mm512_permutex2var_epi16(gb, high, rd));
    }
  }
  return k;
}

// Cells [j, j + 16) of a map row from the frame rows' samples at columns 2j + 2, 2j + 4, ... (p and
// q point at column 2): the 32-bit lanes of 64 bytes of a row hold a sample and its neighbour, and
// the low half is the cell's. The PC divides in single precision, 16 cells at once, with no table
// to look up: 256 n and P are exact there (below 2^24), and the correctly rounded quotient truncates
// to ndviCellValue's, since a true quotient that is not whole lies at least 1 / P > 2^-16 below the
// next whole number, more than rounding a quotient below 256 adds (2^-17).
ORVA_NDVI_VECTOR_TARGET __m512i cells_vector(const uint16_t* p, const uint16_t* q) {
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512i pv = _mm512_and_si512(_mm512_loadu_si512(p), low16);
  const __m512i qv = _mm512_and_si512(_mm512_loadu_si512(q), low16);
  const __m512i n = _mm512_sub_epi32(pv, _mm512_min_epu32(pv, qv));
  // P = 0 has n = 0: dividing by 1 instead gives its 0.
  const __m512 divisor = _mm512_cvtepi32_ps(_mm512_max_epu32(pv, _mm512_set1_epi32(1)));
  const __m512i v = _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(_mm512_slli_epi32(n, 8)), divisor));
  return _mm512_sub_epi32(v, _mm512_srli_epi32(v, 8));  // 256 (Q = 0) is limited to 255
}

// Cells [0, n) of a map row, n the largest multiple of 16 whose samples lie inside the row (width
// samples from p - 2), and their totals, taken while the values are in registers.
ORVA_NDVI_VECTOR_TARGET uint32_t cells_row_vector(const uint16_t* p, const uint16_t* q, uint32_t inside,
                                                  uint32_t width, uint32_t ahead, uint8_t* out, RowTotals* totals) {
  const __m512i low = _mm512_set1_epi32(kNdviVegetationLow), high = _mm512_set1_epi32(kNdviVegetationHigh);
  __m512i sum = _mm512_setzero_si512(), vegetation = _mm512_setzero_si512();
  uint32_t j = 0;
  // A step reads 32 samples from column 2j + 2 on: all inside the row.
  for (; j + 16 <= inside && 2 * j + 34 <= width; j += 16) {
    if (j + ahead < inside) {
      __builtin_prefetch(p + 2 * (j + ahead));
      __builtin_prefetch(q + 2 * (j + ahead));
    } else {
      // Near the row's end, the start of the next map row's sample rows (two frame rows down): a
      // prefetch never faults, so past the frames' end it is only wasted.
      const uintptr_t next = (2 * size_t{width} + 2 * (j + ahead - inside)) * sizeof(uint16_t);
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + next));
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(q) + next));
    }
    const __m512i v = cells_vector(p + 2 * j, q + 2 * j);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm512_cvtepi32_epi8(v));
    sum = _mm512_add_epi32(sum, v);
    const __mmask16 band = _mm512_cmpge_epu32_mask(v, low) & _mm512_cmple_epu32_mask(v, high);
    vegetation = _mm512_mask_add_epi32(vegetation, band, vegetation, _mm512_set1_epi32(1));
  }
  totals->sum += static_cast<uint32_t>(_mm512_reduce_add_epi32(sum));
  totals->vegetation += static_cast<uint32_t>(_mm512_reduce_add_epi32(vegetation));
  return j;
}

bool vector_path_available() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi");
  return available;
}
#pragma GCC diagnostic pop
#endif

// Map row i from the frame rows it samples. The cells the vector path leaves get their totals in a
// second pass over them, in vectors (the first pass cannot be: each cell looks up its own
// reciprocal).
RowTotals build_row(const uint16_t* frame1, const uint16_t* frame2, uint32_t width, uint32_t height, uint32_t i,
                    const uint32_t* recip, uint8_t* out) {
  const uint32_t cols = width / 2;
  const size_t row = size_t{sample_pos(i, height)} * width;
  const uint16_t* p = frame1 + row + 2;
  const uint16_t* q = frame2 + row + 2;
  // Columns 2j + 2 while inside the frame, then the edge cell (only for an even width).
  const uint32_t inside = 2 * cols < width ? cols : cols - 1;
  // The cells wait on the frame rows more than on their arithmetic: fetch both rows ahead, while
  // the address stays inside the row.
  constexpr uint32_t kAhead = 128;  // cells, 512 bytes of each frame row
  uint32_t j = 0;
  RowTotals totals;
#ifdef ORVA_NDVI_VECTOR
  // The vector path takes 16 cells a step, so it runs further ahead of the memory: 768 cells (3 KiB of
  // each row) measured best between 128 and 1024 (the map and mosaic at 1.5x their memory floor
  // against 2x at 128).
  constexpr uint32_t kAheadVector = 768;
  if (vector_path_available()) j = cells_row_vector(p, q, inside, width, kAheadVector, out, &totals);
#endif
  const uint32_t first_scalar = j;
  for (; j < inside; ++j) {
    if (j % 16 == 0 && j + kAhead < inside) {
      __builtin_prefetch(p + 2 * (j + kAhead));
      __builtin_prefetch(q + 2 * (j + kAhead));
    }
    out[j] = ndviCellValue(p[2 * j], q[2 * j], recip);
  }
  for (uint32_t j = inside; j < cols; ++j) {
    const uint32_t c = sample_pos(j, width);
    out[j] = ndviCellValue(frame1[row + c], frame2[row + c], recip);
  }
  const RowTotals rest = row_totals(out + first_scalar, cols - first_scalar);
  totals.sum += rest.sum;
  totals.vegetation += rest.vegetation;
  return totals;
}

// Column pairs [k0, k1) of mosaic rows 2a and 2a + 1 from map rows m0 and m1, one sample at a time.
template <bool kBottom>
void paint_pairs(const uint8_t* m0, const uint8_t* m1, size_t k0, size_t k1, uint16_t* top, uint16_t* bottom) {
  const uint16_t* red = kPalette.red.data();
  const uint16_t* green = kPalette.green.data();
  const uint16_t* blue = kPalette.blue.data();
  for (size_t k = k0; k < k1; ++k) {
    const uint32_t a = m0[k], b = m1[k], c = m0[k + 1], d = m1[k + 1];
    top[2 * k] = blue[(a + b + c + d) / 4];
    top[2 * k + 1] = green[(a + b) / 2];
    if constexpr (kBottom) {
      bottom[2 * k] = green[(a + c) / 2];
      bottom[2 * k + 1] = red[a];
    }
  }
}


// Mosaic rows 2a and 2a + 1 (when inside) from map rows m0 = a and m1 = a + 1 (or a at the edge).
void paint_rows(const uint8_t* m0, const uint8_t* m1, uint32_t cols, uint32_t width, uint16_t* top,
                uint16_t* bottom) {
  const uint16_t* red = kPalette.red.data();
  const uint16_t* green = kPalette.green.data();
  const uint16_t* blue = kPalette.blue.data();
  // Column pairs (2k, 2k + 1) whose neighbour cell k + 1 exists, then the rest with k + 1 taken as
  // the last cell (and an odd last column alone).
  const uint32_t full = cols - 1;
  size_t done = 0;
#ifdef ORVA_NDVI_VECTOR
  if (vector_path_available())
    done = bottom != nullptr ? paint_vector<true>(m0, m1, full, top, bottom) : paint_vector<false>(m0, m1, full, top, bottom);
#endif
  if (bottom != nullptr)
    paint_pairs<true>(m0, m1, done, full, top, bottom);
  else
    paint_pairs<false>(m0, m1, done, full, top, bottom);
  for (uint32_t x = 2 * full; x < width; x += 2) {
    const uint32_t k = std::min(x / 2, cols - 1);
    const uint32_t a = m0[k], b = m1[k];
    top[x] = blue[(a + b + a + b) / 4];
    if (bottom != nullptr) bottom[x] = green[(a + a) / 2];
    if (x + 1 < width) {
      top[x + 1] = green[(a + b) / 2];
      if (bottom != nullptr) bottom[x + 1] = red[a];
    }
  }
}

}  // namespace

const NdviPalette& ndviPalette() { return kPalette; }

namespace {

// Built by the compiler, so no picture pays for its divisions.
constexpr std::array<uint32_t, kNdviReciprocals> make_reciprocals() {
  std::array<uint32_t, kNdviReciprocals> t{};
  t[1] = UINT32_MAX;
  for (uint64_t p = 2; p < t.size(); ++p) t[p] = static_cast<uint32_t>(((uint64_t{1} << 32) + p - 1) / p);
  return t;
}
constexpr std::array<uint32_t, kNdviReciprocals> kReciprocals = make_reciprocals();

}  // namespace

const uint32_t* ndviReciprocals() { return kReciprocals.data(); }

NdviStats buildNdviMap(const uint16_t* frame1, const uint16_t* frame2, uint32_t width, uint32_t height,
                       uint8_t* map) {
  NdviStats s;
  s.cell_columns = width / 2;
  s.cell_rows = height / 2;
  const uint32_t* recip = ndviReciprocals();
  for (uint32_t i = 0; i < s.cell_rows; ++i) {
    const RowTotals t = build_row(frame1, frame2, width, height, i, recip, map + size_t{i} * s.cell_columns);
    s.vegetation_cells += t.vegetation;
    s.value_sum += t.sum;
  }
  return s;
}

void paintNdviMosaic(const uint8_t* map, uint32_t width, uint32_t height, uint16_t* mosaic) {
  const uint32_t cols = width / 2, rows = height / 2;
  if (cols == 0 || rows == 0) return;
  for (uint32_t r = 0; r < height; r += 2) {
    const uint32_t a = std::min(r / 2, rows - 1);
    uint16_t* top = mosaic + size_t{r} * width;
    paint_rows(map + size_t{a} * cols, map + size_t{std::min(a + 1, rows - 1)} * cols, cols, width, top,
               r + 1 < height ? top + width : nullptr);
  }
}

int computeNdvi(const uint16_t* frame1, uint16_t* frame2, uint32_t width, uint32_t height, NdviStats* stats) {
  if (frame1 == nullptr || frame2 == nullptr || width < 2 || height < 2) {
    LOG_LINE(MOD, kLogLevelError, "NDVI needs two frames of at least 2 x 2 samples\n");
    return -1;
  }
  // Painting follows right behind the map, so only two map rows are ever in use: a ring of two
  // rows stands in for the whole map (2.6 KB instead of 1.26 MB of fresh pages per picture).
  const uint32_t cols = width / 2, rows = height / 2;
  auto* ring = static_cast<uint8_t*>(g_render_alloc.malloc(size_t{cols} * 2));
  if (ring == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "Can't allocate memory\n");
    return -1;
  }
  LOG_LINE(MOD, kLogLevelInfo, "Do NDVI calculations\n");
  LOG_LINE(MOD, kLogLevelInfo, "Convert to RGBG\n");
  // Mosaic rows 2a and 2a + 1 need map rows a and a + 1; map row a + 1 reads frame row 2a + 4 (or
  // 2a + 2 at the edge), below the rows painted so far, so every frame row is read before it is
  // overwritten.
  NdviStats s;
  s.cell_columns = cols;
  s.cell_rows = rows;
  const uint32_t* recip = ndviReciprocals();
  auto map_row = [&](uint32_t i) { return ring + size_t{i % 2} * cols; };
  auto build = [&](uint32_t i) {
    const RowTotals t = build_row(frame1, frame2, width, height, i, recip, map_row(i));
    s.vegetation_cells += t.vegetation;
    s.value_sum += t.sum;
  };
  build(0);
  for (uint32_t r = 0; r < height; r += 2) {
    const uint32_t a = std::min(r / 2, rows - 1);
    const uint32_t below = std::min(a + 1, rows - 1);
    if (below == a + 1 && r / 2 == a) build(below);
    uint16_t* top = frame2 + size_t{r} * width;
    paint_rows(map_row(a), map_row(below), cols, width, top, r + 1 < height ? top + width : nullptr);
  }
  if (stats != nullptr) *stats = s;
  std::free(ring);
  return 0;
}

int drawNdviLegend(StillPicture& picture, double vegetation_percent) {
  LOG_LINE(MOD, kLogLevelInfo, "Draw NDVI legend\n");
  const uint32_t width = picture.width(), height = picture.height();
  if (!picture || width == 0 || !picture.growBelow(kNdviLegendRows)) {
    LOG_LINE(MOD, kLogLevelError, "Can't realloc\n");
    return -1;
  }
  uint8_t* grown = picture.data();
  const size_t row_bytes = size_t{width} * 2;
  const size_t old_size = row_bytes * height;

  // Two bytes per pixel spread over the 256 palette entries, each byte coloured by its own entry.
  const double step = width / 128.0;
  uint8_t* first = grown + old_size;
  for (size_t x = 0; x < row_bytes; ++x) {
    const auto k = std::min<size_t>(static_cast<size_t>(static_cast<double>(x) / step), 255);
    uint8_t y, u, v;
    rgb_to_yuv(static_cast<uint8_t>(kPalette.red[k] / 16), static_cast<uint8_t>(kPalette.green[k] / 16),
               static_cast<uint8_t>(kPalette.blue[k] / 16), &y, &u, &v);
    first[x] = x % 4 == 0 ? u : x % 4 == 2 ? v : y;
  }
  for (uint32_t r = 1; r < kNdviLegendRows; ++r) std::memcpy(first + r * row_bytes, first, row_bytes);

  const uint32_t full_height = height + kNdviLegendRows;
  char low[] = "-1.0";
  char high[] = "+1.0";
  char share[64];
  std::snprintf(share, sizeof share, "NDVI: %0.0f %%", vegetation_percent);
  drawText(10, height, width, full_height, 255, low, grown);
  drawText(1250, height, width, full_height, 255, share, grown);
  drawText(2510, height, width, full_height, 255, high, grown);
  return 0;
}

int drawNdviLegend(uint8_t** picture, uint32_t width, uint32_t height, double vegetation_percent) {
  StillPicture still;
  const bool given = picture != nullptr && *picture != nullptr;
  if (given) still.adoptHeap(*picture, width, height);
  const int result = drawNdviLegend(still, vegetation_percent);
  if (given) *picture = still.release();
  return result;
}
