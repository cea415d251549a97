// Shared helpers of the render tests: malloc'd UYVY pictures with a recognisable fill.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

struct Yuv {
  uint8_t y, u, v;
  bool operator==(const Yuv&) const = default;
};

inline constexpr Yuv kWhite{235, 128, 128};
inline constexpr Yuv kBlack{16, 128, 128};

// Owns a malloc'd UYVY picture the way snapwright does, so the banner may replace it.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* data = nullptr;

  Picture(uint32_t w, uint32_t h) : width(w), height(h) {
    data = static_cast<uint8_t*>(std::malloc(size()));
    // A fill no renderer colour produces: luma 0x55, chroma varying with the pair index.
    for (size_t i = 0; i < size(); ++i) data[i] = (i % 2) ? 0x55 : static_cast<uint8_t>(0x60 + (i / 4) % 32);
  }
  ~Picture() { std::free(data); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  size_t size() const { return size_t{width} * height * 2; }
  std::vector<uint8_t> copy() const { return {data, data + size()}; }
  uint8_t luma(uint32_t x, uint32_t y) const { return data[(size_t{y} * width + x) * 2 + 1]; }
  Yuv pixel(uint32_t x, uint32_t y) const {
    const size_t pair = (size_t{y} * width + x) * 2 / 4 * 4;
    return {luma(x, y), data[pair], data[pair + 2]};
  }
};
