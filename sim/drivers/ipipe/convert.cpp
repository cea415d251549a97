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
int clamp12(int v) { return v < 0 ? 0 : v > 4095 ? 4095 : v; }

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

struct Rgb {
  int r, g, b;
};

template <int C>
inline Rgb demosaic(const uint16_t* up, const uint16_t* cur, const uint16_t* dn, size_t i) {
  if constexpr (C == kR || C == kB) {
    int own = cur[i];
    int cross = (up[i] + dn[i] + cur[i - 1] + cur[i + 1] + 2) >> 2;
    int diag = (up[i - 1] + up[i + 1] + dn[i - 1] + dn[i + 1] + 2) >> 2;
    return C == kR ? Rgb{own, cross, diag} : Rgb{diag, cross, own};
  } else {
    int side = (cur[i - 1] + cur[i + 1] + 1) >> 1;
    int vert = (up[i] + dn[i] + 1) >> 1;
    return C == kGr ? Rgb{side, cur[i], vert} : Rgb{vert, cur[i], side};
  }
}

template <int C0, int C1>
void convert_row(const IpipeSetup& s, const uint16_t* up, const uint16_t* cur, const uint16_t* dn, uint32_t cols,
                 uint8_t* out) {
  const int(*m)[3] = s.matrix;
  const int(*q)[3] = s.yuv;
  const uint8_t* gr = s.gamma[0].data();
  const uint8_t* gg = s.gamma[1].data();
  const uint8_t* gb = s.gamma[2].data();
  for (uint32_t k = 0; k < cols; k += 2) {
    Rgb p[2] = {demosaic<C0>(up, cur, dn, k + 1), demosaic<C1>(up, cur, dn, k + 2)};
    int r[2], g[2], b[2];
    for (int j = 0; j < 2; ++j) {
      int rr = clamp12((m[0][0] * p[j].r + m[0][1] * p[j].g + m[0][2] * p[j].b + 128) >> 8);
      int gg2 = clamp12((m[1][0] * p[j].r + m[1][1] * p[j].g + m[1][2] * p[j].b + 128) >> 8);
      int bb = clamp12((m[2][0] * p[j].r + m[2][1] * p[j].g + m[2][2] * p[j].b + 128) >> 8);
      r[j] = gr[rr];
      g[j] = gg[gg2];
      b[j] = gb[bb];
    }
    int y0 = ((q[0][0] * r[0] + q[0][1] * g[0] + q[0][2] * b[0] + 128) >> 8) + s.yuv_offset[0];
    int y1 = ((q[0][0] * r[1] + q[0][1] * g[1] + q[0][2] * b[1] + 128) >> 8) + s.yuv_offset[0];
    int rs = r[0] + r[1], gs = g[0] + g[1], bs = b[0] + b[1];  // chroma of the pair: mean of both
    int u = ((q[1][0] * rs + q[1][1] * gs + q[1][2] * bs + 256) >> 9) + s.yuv_offset[1];
    int v = ((q[2][0] * rs + q[2][1] * gs + q[2][2] * bs + 256) >> 9) + s.yuv_offset[2];
    uint8_t* o = out + 2 * static_cast<size_t>(k);
    o[0] = clamp8(u);
    o[1] = clamp8(y0);
    o[2] = clamp8(v);
    o[3] = clamp8(y1);
  }
}

using RowFn = void (*)(const IpipeSetup&, const uint16_t*, const uint16_t*, const uint16_t*, uint32_t, uint8_t*);

RowFn row_fn(int c0, int c1) {
  if (c0 == kR && c1 == kGr) return convert_row<kR, kGr>;
  if (c0 == kGr && c1 == kR) return convert_row<kGr, kR>;
  if (c0 == kB && c1 == kGb) return convert_row<kB, kGb>;
  return convert_row<kGb, kB>;
}

}  // namespace

bool ipipe_setup(const IpipeParams& p, const IpipeGamma* gamma, IpipeSetup* s) {
  int32_t w = word(p, 44), h = word(p, 48);
  if (w < 2 || h < 2 || w > 8192 || h > 8192 || w % 2 != 0) return false;
  int32_t rows = word(p, 96) + 1, in_cols = word(p, 104) + 1, out_cols = word(p, 500) + 1;
  if (rows < 1 || rows > h || out_cols < 2 || out_cols % 2 != 0 || out_cols > w || in_cols < out_cols) return false;
  // Line stride: the packed line, rounded up to the 32-byte bursts of the pipe's DMA.
  int32_t stride = word(p, 52);
  if (stride < 2 * w || stride >= 2 * w + 32) return false;
  s->width = static_cast<uint32_t>(w);
  s->height = static_cast<uint32_t>(h);
  s->rows = static_cast<uint32_t>(rows);
  s->in_cols = static_cast<uint32_t>(std::min(in_cols, w));
  s->out_cols = static_cast<uint32_t>(out_cols);
  s->out_stride = static_cast<uint32_t>(2 * w);
  s->code[0][0] = word(p, 76);
  s->code[0][1] = word(p, 80);
  s->code[1][0] = word(p, 84);
  s->code[1][1] = word(p, 88);
  if (!valid_pattern(s->code)) return false;

  int64_t digital = std::max<int32_t>(0, word(p, 192));
  const size_t wb_word[4] = {204, 208, 196, 200};  // by code: Gb, B, R, Gr
  for (int c = 0; c < 4; ++c) {
    int64_t mult = std::max<int32_t>(0, word(p, wb_word[c])) * digital;  // 1.0 = 65536
    for (int v = 0; v < 4096; ++v)
      s->wb[static_cast<size_t>(c)][static_cast<size_t>(v)] =
          static_cast<uint16_t>(std::min<int64_t>(4095, v * mult >> 16));
  }
  for (int i = 0; i < 9; ++i) s->matrix[i / 3][i % 3] = sext(word(p, 212 + 4 * static_cast<size_t>(i)), 12);
  for (int i = 0; i < 9; ++i) s->yuv[i / 3][i % 3] = sext(word(p, 304 + 4 * static_cast<size_t>(i)), 10);
  for (int i = 0; i < 3; ++i) s->yuv_offset[i] = word(p, 340 + 4 * static_cast<size_t>(i));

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
  // Three white-balanced input lines with one mirrored column on each side of the range.
  const size_t span = cols + 2;
  std::vector<uint16_t> ring(3 * span);
  auto mirror = [](int64_t i, int64_t n) { return i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; };
  auto prepare = [&](int64_t y, uint16_t* dst) {
    y = mirror(y, h);
    const uint16_t* src = frame + y * w;
    const uint16_t* lut[2] = {s.wb[static_cast<size_t>(s.code[y & 1][0])].data(),
                              s.wb[static_cast<size_t>(s.code[y & 1][1])].data()};
    int64_t x0 = static_cast<int64_t>(col0) - 1;
    for (size_t k = 0; k < span; ++k) {
      int64_t x = x0 + static_cast<int64_t>(k);
      int64_t sx = (x < 0 || x >= w) ? mirror(x, w) : x;
      dst[k] = lut[sx & 1][std::min<uint16_t>(src[sx], 4095)];
    }
  };
  uint16_t* line[3] = {ring.data(), ring.data() + span, ring.data() + 2 * span};
  prepare(static_cast<int64_t>(row0) - 1, line[0]);
  prepare(row0, line[1]);
  for (uint32_t r = 0; r < rows; ++r) {
    int64_t y = static_cast<int64_t>(row0) + r;
    prepare(y + 1, line[2]);
    RowFn fn = row_fn(s.code[y & 1][0], s.code[y & 1][1]);
    fn(s, line[0], line[1], line[2], cols, out + static_cast<size_t>(r) * out_stride);
    std::swap(line[0], line[1]);
    std::swap(line[1], line[2]);
  }
}

}  // namespace simhw
