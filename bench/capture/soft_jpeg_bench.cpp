// The software JPEG encoder (the path without a Codec Engine) on one picture: 2592 wide, 1984 rows
// (a still with its bottom band), quality 90, to a file, in CPU time. The short heights are there
// to count the target's instructions: in a smoke run every case runs once, so under an
// instruction-counting emulator one encoding at a height is BM_SoftwareJpeg's count less
// BM_PictureOnly's, two heights give the cost per row and the fixed cost, and the whole picture is
// their line at 1984 rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/encode/soft_jpeg.h"
#include "pace.h"

namespace {

constexpr uint32_t kW = 2592;
constexpr int kQuality = 90;

// A triangle wave of the given period between 0 and amplitude: smooth shading without the
// target's software floating point, so making the picture costs little beside encoding it.
int wave(uint32_t at, uint32_t period, int amplitude) {
  const uint32_t t = at % period, half = period / 2;
  return static_cast<int>((t < half ? t : period - t) * static_cast<uint32_t>(amplitude) / half);
}

// Smooth shading with fine texture and edges, so the coded size is that of a scene, not of noise
// or a flat field.
std::vector<uint8_t> scene(uint32_t rows) {
  std::vector<uint8_t> p(size_t{kW} * rows * 2);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < kW; x += 2) {
      seed = seed * 1103515245u + 12345u;
      const int grain = static_cast<int>(seed >> 28) - 8;
      const int luma = 40 + wave(x, 1190, 90) + wave(y, 1450, 60) + ((x / 64 + y / 48) % 7 == 0 ? 40 : 0) + grain;
      uint8_t* q = &p[(size_t{y} * kW + x) * 2];
      q[0] = static_cast<uint8_t>(98 + wave(y, 1880, 60));
      q[1] = static_cast<uint8_t>(std::clamp(luma, 16, 235));
      q[2] = static_cast<uint8_t>(103 + wave(x, 2570, 50));
      q[3] = static_cast<uint8_t>(std::clamp(luma + grain / 2, 16, 235));
    }
  return p;
}

// The picture alone: what an instruction count of BM_SoftwareJpeg at the same height less this
// one's leaves is the encoding.
void BM_PictureOnly(benchmark::State& state) {
  const std::vector<uint8_t> picture = scene(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(picture.data());
}
BENCHMARK(BM_PictureOnly)->Arg(16)->Arg(64)->Apply(bench_pace::iterations<1>);

void BM_SoftwareJpeg(benchmark::State& state) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> picture = scene(rows);
  long bytes = 0;
  for (auto _ : state) {
    FILE* out = std::tmpfile();
    std::string why;
    if (out == nullptr || softJpegEncode(picture.data(), kW, rows, kQuality, out, &why) != 0) {
      state.SkipWithError(why.c_str());
      if (out != nullptr) std::fclose(out);
      break;
    }
    bytes = std::ftell(out);
    std::fclose(out);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SoftwareJpeg)->Arg(16)->Arg(64)->Arg(1984)->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<5>);

}  // namespace

BENCHMARK_MAIN();
