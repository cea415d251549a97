// Mosaic to UYVY: white balance and digital gain, bilinear demosaic, colour matrix, gamma, YCbCr.
//
// Integer arithmetic throughout, one row at a time over three white-balanced input rows, so a pass
// over any column range gives exactly the pixels a full-frame pass gives there.
#include "drivers/ipipe/convert.h"

#include <algorithm>
#include <vector>

namespace simhw {
namespace {

int sext(int32_t v, int bits) {
  int32_t m = v & ((1 << bits) - 1);
  return m >= (1 << (bits - 1)) ? m - (1 << bits) : m;
}

int32_t word(const IpipeParams& p, size_t off) { return ipipe_word(p, off); }

uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

enum Code { kGb = 0, kB = 1, kR = 2, kGr = 3 };

// A valid mosaic: each code once, red beside its green, blue beside its green, red and blue apart.
bool valid_pattern(const int c[2][2]) {
  int seen = 0;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      if (c[y][x] < 0 || c[y][x] > 3) return false;
      seen |= 1 << c[y][x];
    }
  if (seen != 0xF) return false;
  for (int y = 0; y < 2; ++y) {
    bool has_r = c[y][0] == kR || c[y][1] == kR, has_gr = c[y][0] == kGr || c[y][1] == kGr;
    bool has_b = c[y][0] == kB || c[y][1] == kB, has_gb = c[y][0] == kGb || c[y][1] == kGb;
    if (has_r != has_gr || has_b != has_gb) return false;
  }
  for (int x = 0; x < 2; ++x)
    if ((c[0][x] == kR && c[1][x] == kB) || (c[0][x] == kB && c[1][x] == kR)) return false;
  return true;
}

// One mosaic site per element: every neighbour comes from its own contiguous array (rows split into
// even and odd columns), so the compiler can vectorise the loop.
template <int C>
void demosaic(const uint16_t* own, const uint16_t* left, const uint16_t* right, const uint16_t* up,
              const uint16_t* dn, const uint16_t* ul, const uint16_t* ur, const uint16_t* dl, const uint16_t* dr,
              size_t n, int32_t* r, int32_t* g, int32_t* b) {
  for (size_t j = 0; j < n; ++j) {
    if constexpr (C == kR || C == kB) {
      int32_t cross = (up[j] + dn[j] + left[j] + right[j] + 2) >> 2;
      int32_t diag = (ul[j] + ur[j] + dl[j] + dr[j] + 2) >> 2;
      r[j] = C == kR ? own[j] : diag;
      g[j] = cross;
      b[j] = C == kR ? diag : own[j];
    } else {
      int32_t side = (left[j] + right[j] + 1) >> 1;
      int32_t vert = (up[j] + dn[j] + 1) >> 1;
      r[j] = C == kGr ? side : vert;
      g[j] = own[j];
      b[j] = C == kGr ? vert : side;
    }
  }
}

using DemosaicFn = void (*)(const uint16_t*, const uint16_t*, const uint16_t*, const uint16_t*, const uint16_t*,
                            const uint16_t*, const uint16_t*, const uint16_t*, const uint16_t*, size_t, int32_t*,
                            int32_t*, int32_t*);

DemosaicFn demosaic_fn(int code) {
  switch (code) {
    case kR: return demosaic<kR>;
    case kB: return demosaic<kB>;
    case kGr: return demosaic<kGr>;
    default: return demosaic<kGb>;
  }
}

// Colour matrix and clamp to 12 bits, in place.
void apply_matrix(const int (*m)[3], size_t n, int32_t* r, int32_t* g, int32_t* b) {
  for (size_t j = 0; j < n; ++j) {
    int32_t rr = (m[0][0] * r[j] + m[0][1] * g[j] + m[0][2] * b[j] + 128) >> 8;
    int32_t gg = (m[1][0] * r[j] + m[1][1] * g[j] + m[1][2] * b[j] + 128) >> 8;
    int32_t bb = (m[2][0] * r[j] + m[2][1] * g[j] + m[2][2] * b[j] + 128) >> 8;
    r[j] = std::clamp(rr, 0, 4095);
    g[j] = std::clamp(gg, 0, 4095);
    b[j] = std::clamp(bb, 0, 4095);
  }
}

// YCbCr of each pixel pair (chroma: the mean of both), packed U Y V Y.
void to_uyvy(const int (*q)[3], const int* offset, size_t n, int32_t* const* pl, uint8_t* o) {
  const int32_t *r0 = pl[0], *g0 = pl[1], *b0 = pl[2], *r1 = pl[3], *g1 = pl[4], *b1 = pl[5];
  for (size_t j = 0; j < n; ++j) {
    int32_t y0 = ((q[0][0] * r0[j] + q[0][1] * g0[j] + q[0][2] * b0[j] + 128) >> 8) + offset[0];
    int32_t y1 = ((q[0][0] * r1[j] + q[0][1] * g1[j] + q[0][2] * b1[j] + 128) >> 8) + offset[0];
    int32_t rs = r0[j] + r1[j], gs = g0[j] + g1[j], bs = b0[j] + b1[j];
    int32_t u = ((q[1][0] * rs + q[1][1] * gs + q[1][2] * bs + 256) >> 9) + offset[1];
    int32_t v = ((q[2][0] * rs + q[2][1] * gs + q[2][2] * bs + 256) >> 9) + offset[2];
    o[4 * j] = static_cast<uint8_t>(std::clamp(u, 0, 255));
    o[4 * j + 1] = static_cast<uint8_t>(std::clamp(y0, 0, 255));
    o[4 * j + 2] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    o[4 * j + 3] = static_cast<uint8_t>(std::clamp(y1, 0, 255));
  }
}

// Working rows of one conversion: three white-balanced input lines split into even and odd columns
// (one mirrored site on each side), and the colour planes of the even and odd output pixels.
struct Work {
  explicit Work(size_t pairs) : n(pairs) {
    for (auto& l : line) l.assign(2 * (n + 2), 0);
    for (auto& p : plane) p.assign(n, 0);
  }
  size_t n;
  std::vector<uint16_t> line[3];  // [0, n + 2): even columns, [n + 2, 2n + 4): odd columns
  std::vector<int32_t> plane[6];  // R, G, B of even pixels, then of odd pixels
};

}  // namespace

bool ipipe_setup(const IpipeParams& p, const IpipeGamma* gamma, IpipeSetup* s) {
  int32_t w = word(p, IPIPE_PARAM_WIDTH), h = word(p, IPIPE_PARAM_HEIGHT);
  if (w < 2 || h < 2 || w > 8192 || h > 8192 || w % 2 != 0) return false;
  int32_t rows = word(p, IPIPE_PARAM_LAST_LINE) + 1, in_cols = word(p, IPIPE_PARAM_LAST_INPUT_COLUMN) + 1,
          out_cols = word(p, IPIPE_PARAM_LAST_OUTPUT_COLUMN) + 1;
  if (rows < 1 || rows > h || out_cols < 2 || out_cols % 2 != 0 || out_cols > w || in_cols < out_cols) return false;
  // Line stride: the packed line, rounded up to the 32-byte bursts of the pipe's DMA.
  int32_t stride = word(p, IPIPE_PARAM_OUTPUT_PITCH);
  if (stride < 2 * w || stride >= 2 * w + 32) return false;
  s->width = static_cast<uint32_t>(w);
  s->height = static_cast<uint32_t>(h);
  s->rows = static_cast<uint32_t>(rows);
  s->in_cols = static_cast<uint32_t>(std::min(in_cols, w));
  s->out_cols = static_cast<uint32_t>(out_cols);
  s->out_stride = static_cast<uint32_t>(2 * w);
  s->code[0][0] = word(p, IPIPE_PARAM_MOSAIC);
  s->code[0][1] = word(p, IPIPE_PARAM_MOSAIC + 4);
  s->code[1][0] = word(p, IPIPE_PARAM_MOSAIC + 8);
  s->code[1][1] = word(p, IPIPE_PARAM_MOSAIC + 12);
  if (!valid_pattern(s->code)) return false;

  int64_t digital = std::max<int32_t>(0, word(p, IPIPE_PARAM_DIGITAL_GAIN));
  constexpr size_t wb = IPIPE_PARAM_WB_GAINS;
  const size_t wb_word[4] = {wb + 8, wb + 12, wb, wb + 4};  // by code: Gb, B, R, Gr
  for (int c = 0; c < 4; ++c) {
    int64_t mult = std::max<int32_t>(0, word(p, wb_word[c])) * digital;  // 1.0 = 65536
    for (int v = 0; v < 4096; ++v)
      s->wb[static_cast<size_t>(c)][static_cast<size_t>(v)] =
          static_cast<uint16_t>(std::min<int64_t>(4095, v * mult >> 16));
  }
  for (int i = 0; i < 9; ++i) s->matrix[i / 3][i % 3] = sext(word(p, IPIPE_PARAM_COLOUR_MATRIX + 4 * static_cast<size_t>(i)), 12);
  for (int i = 0; i < 9; ++i) s->yuv[i / 3][i % 3] = sext(word(p, IPIPE_PARAM_YCBCR_MATRIX + 4 * static_cast<size_t>(i)), 10);
  for (int i = 0; i < 3; ++i) s->yuv_offset[i] = word(p, IPIPE_PARAM_YCBCR_OFFSETS + 4 * static_cast<size_t>(i));

  for (size_t c = 0; c < 3; ++c) {
    bool bypass = gamma == nullptr || gamma->header[c] != 0;
    for (int x = 0; x < 4096; ++x) {
      int v;
      if (bypass) {
        v = x >> 4;
      } else {
        const IpipeGammaEntry& e = gamma->table[c][static_cast<size_t>(x) >> 3];
        int out10 = e.offset + ((e.slope * (x & 7)) >> 3);
        v = std::clamp(out10, 0, 1024) >> 2;
      }
      s->gamma[c][static_cast<size_t>(x)] = clamp8(v);
    }
  }
  return true;
}

void ipipe_convert_rect(const IpipeSetup& s, const uint16_t* frame, uint32_t row0, uint32_t rows, uint32_t col0,
                        uint32_t cols, uint8_t* out, uint32_t out_stride) {
  const auto w = static_cast<int64_t>(s.width), h = static_cast<int64_t>(s.height);
  const size_t n = cols / 2;
  Work work(n);
  auto mirror = [](int64_t i, int64_t len) { return i < 0 ? -i : i >= len ? 2 * len - 2 - i : i; };
  // Even sites at [1, n + 1) are columns col0, col0 + 2, ...; [0] and [n + 1] are the outer neighbours.
  auto prepare = [&](int64_t y, uint16_t* dst) {
    y = mirror(y, h);
    const uint16_t* src = frame + y * w;
    const uint16_t* lut_even = s.wb[static_cast<size_t>(s.code[y & 1][0])].data();
    const uint16_t* lut_odd = s.wb[static_cast<size_t>(s.code[y & 1][1])].data();
    uint16_t* even = dst;
    uint16_t* odd = dst + n + 2;
    for (size_t j = 0; j < n + 2; ++j) {
      int64_t x = static_cast<int64_t>(col0) + 2 * (static_cast<int64_t>(j) - 1);
      int64_t xe = (x < 0 || x >= w) ? mirror(x, w) : x;
      int64_t xo = (x + 1 < 0 || x + 1 >= w) ? mirror(x + 1, w) : x + 1;
      even[j] = lut_even[std::min<uint16_t>(src[xe], 4095)];
      odd[j] = lut_odd[std::min<uint16_t>(src[xo], 4095)];
    }
  };
  uint16_t* line[3] = {work.line[0].data(), work.line[1].data(), work.line[2].data()};
  prepare(static_cast<int64_t>(row0) - 1, line[0]);
  prepare(row0, line[1]);
  int32_t* pl[6];
  for (int i = 0; i < 6; ++i) pl[i] = work.plane[i].data();
  const uint8_t* gamma[3] = {s.gamma[0].data(), s.gamma[1].data(), s.gamma[2].data()};
  const int(*q)[3] = s.yuv;
  for (uint32_t r = 0; r < rows; ++r) {
    int64_t y = static_cast<int64_t>(row0) + r;
    prepare(y + 1, line[2]);
    const uint16_t *ue = line[0], *uo = line[0] + n + 2;
    const uint16_t *ce = line[1], *co = line[1] + n + 2;
    const uint16_t *de = line[2], *dO = line[2] + n + 2;
    demosaic_fn(s.code[y & 1][0])(ce + 1, co, co + 1, ue + 1, de + 1, uo, uo + 1, dO, dO + 1, n, pl[0], pl[1], pl[2]);
    demosaic_fn(s.code[y & 1][1])(co + 1, ce + 1, ce + 2, uo + 1, dO + 1, ue + 1, ue + 2, de + 1, de + 2, n, pl[3],
                                  pl[4], pl[5]);
    apply_matrix(s.matrix, n, pl[0], pl[1], pl[2]);
    apply_matrix(s.matrix, n, pl[3], pl[4], pl[5]);
    for (int c = 0; c < 6; ++c) {  // gamma, in place: 12-bit to 8-bit
      const uint8_t* lut = gamma[c % 3];
      int32_t* v = pl[c];
      for (size_t j = 0; j < n; ++j) v[j] = lut[v[j]];
    }
    to_uyvy(q, s.yuv_offset, n, pl, out + static_cast<size_t>(r) * out_stride);
    std::swap(line[0], line[1]);
    std::swap(line[1], line[2]);
  }
}

}  // namespace simhw
