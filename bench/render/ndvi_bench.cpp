// computeNdvi on a camera-sized frame pair beside the memory floor of the same traffic, measured in
// the same run: both frames read and one written, with nothing computed. Both are timed on this
// thread's CPU clock: on a shared machine a wall clock also counts the spells the thread waits for a
// core, which hit the longer of the two more often and swing the ratio with the load.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/render/ndvi_render.h"
#include "pace.h"

namespace {

constexpr uint32_t kW = 2592;
constexpr uint32_t kH = 1944;
constexpr size_t kSamples = size_t{kW} * kH;

// A pair with the spread of a landscape: P (filter out) above Q by a varying near-infrared part.
struct Pair {
  std::vector<uint16_t> f1 = std::vector<uint16_t>(kSamples);
  std::vector<uint16_t> f2 = std::vector<uint16_t>(kSamples);
  std::vector<uint16_t> f2_captured;
  Pair() {
    uint32_t h = 12345;
    for (size_t i = 0; i < kSamples; ++i) {
      h = h * 1664525u + 1013904223u;
      const uint16_t vis = static_cast<uint16_t>(200 + (h >> 22));         // 200..1223
      const uint16_t nir = static_cast<uint16_t>((h >> 8) % 1500);         // 0..1499
      f1[i] = static_cast<uint16_t>(std::min(4095, vis + nir));
      f2[i] = vis;
    }
    f2_captured = f2;
  }
};

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(auto&& fn) {
  const double t0 = threadSeconds();
  fn();
  return threadSeconds() - t0;
}

// The floor: read both frames and write the second in place, as computeNdvi's mosaic does, 16 bytes
// at a time whatever the build's optimisation where the target has vectors (a one-sample loop, as
// -O2 leaves it, is no floor: it ran at a fifth of the speed the release build gets from the same
// loop). A target without vectors moves one sample at a time in any case.
void memoryFloor(const uint16_t* a, uint16_t* b) {
#if defined(__SSE2__) || defined(__ARM_NEON)
  using Lanes = uint16_t __attribute__((vector_size(16)));
  constexpr size_t kLanes = sizeof(Lanes) / sizeof(uint16_t);
  static_assert(kSamples % kLanes == 0);
  for (size_t i = 0; i < kSamples; i += kLanes) {
    Lanes x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    y ^= x;
    std::memcpy(b + i, &y, sizeof y);
  }
#else
  for (size_t i = 0; i < kSamples; ++i) b[i] = static_cast<uint16_t>(a[i] ^ b[i]);
#endif
  benchmark::ClobberMemory();
}

// Each iteration times computeNdvi and then the floor, both from the frames as captured, so the
// ratio sets the best of each beside the other under the same load.
void BM_ComputeNdvi(benchmark::State& state) {
  static Pair pair;
  double best = 1e9, floor = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    pair.f2 = pair.f2_captured;
    state.ResumeTiming();
    NdviStats stats;
    const double s = seconds([&] {
      if (computeNdvi(pair.f1.data(), pair.f2.data(), kW, kH, &stats) != 0) state.SkipWithError("computeNdvi failed");
    });
    state.SetIterationTime(s);
    best = std::min(best, s);
    benchmark::DoNotOptimize(stats);
    state.PauseTiming();
    pair.f2 = pair.f2_captured;
    floor = std::min(floor, seconds([&] { memoryFloor(pair.f1.data(), pair.f2.data()); }));
    state.ResumeTiming();
  }
  state.counters["best_ms"] = best * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = best / floor;
}
BENCHMARK(BM_ComputeNdvi)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::min_time_ms<2000>);

}  // namespace
