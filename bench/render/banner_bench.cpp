// Banner step on a camera-sized picture, beside one plain copy of the picture: the outside
// placements move the picture at most once, the inside ones cost only the text drawn.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "capture/render/banner.h"

namespace {

constexpr uint32_t kW = 2592;
constexpr uint32_t kH = 1944;
constexpr size_t kBytes = size_t{kW} * kH * 2;
constexpr const char* kText = "Station 12 - North gate - 2026-12-15 11:45:00 - cam 3 ok  #1";  // 60 characters

// Pictures of a snapwright run are allocated once at start-up, so the C library maps them rather
// than carving them from the heap; pin that here, where repeated frees would otherwise move the
// threshold.
const int kPinMmap = mallopt(M_MMAP_THRESHOLD, 128 * 1024);

uint8_t* fresh_picture() {
  auto* p = static_cast<uint8_t*>(std::malloc(kBytes));
  if (p) std::memset(p, 0x80, kBytes);
  return p;
}

// The memory-bound floor: one copy of a freshly written picture into resident memory.
void BM_PictureCopy(benchmark::State& state) {
  uint8_t* src = fresh_picture();
  uint8_t* dst = fresh_picture();
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(src, 0x80, kBytes);
    state.ResumeTiming();
    std::memcpy(dst, src, kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  std::free(src);
  std::free(dst);
}
BENCHMARK(BM_PictureCopy)->Unit(benchmark::kMillisecond);

void BM_AddStillBanner(benchmark::State& state, const char* placement) {
  if (kPinMmap != 1) state.SkipWithError("cannot pin the mmap threshold");
  uint8_t* picture = fresh_picture();
  for (auto _ : state) {
    // Back to a captured picture each time (shrinking a mapping is cheap); not part of the measure.
    state.PauseTiming();
    uint32_t w = kW, h = kH;
    picture = static_cast<uint8_t*>(std::realloc(picture, kBytes));
    std::memset(picture, 0x80, kBytes);
    state.ResumeTiming();
    if (addStillBanner(&w, &h, placement, kText, &picture) != 0) state.SkipWithError("addStillBanner failed");
    benchmark::DoNotOptimize(picture);
  }
  std::free(picture);
}
// Growing the picture by the 40 band rows and touching them once: the part of an outside banner
// no layout avoids (new pages from the system), apart from the move itself.
void BM_GrowPicture(benchmark::State& state) {
  if (kPinMmap != 1) state.SkipWithError("cannot pin the mmap threshold");
  constexpr size_t kGrown = size_t{kW} * (kH + 40) * 2;
  uint8_t* picture = fresh_picture();
  for (auto _ : state) {
    state.PauseTiming();
    picture = static_cast<uint8_t*>(std::realloc(picture, kBytes));
    std::memset(picture, 0x80, kBytes);
    state.ResumeTiming();
    picture = static_cast<uint8_t*>(std::realloc(picture, kGrown));
    if (!picture) {
      state.SkipWithError("realloc failed");
      return;
    }
    std::memset(picture + kBytes, 0x10, kGrown - kBytes);
    benchmark::ClobberMemory();
  }
  std::free(picture);
}
BENCHMARK(BM_GrowPicture)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_AddStillBanner, TOP, "TOP")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddStillBanner, BOTTOM, "BOTTOM")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddStillBanner, ITOP, "ITOP")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddStillBanner, IBOTTOM, "IBOTTOM")->Unit(benchmark::kMillisecond);

}  // namespace
