// Banner step on a camera-sized picture, beside one plain copy of the picture: the outside
// placements move the picture at most once, the inside ones cost only the text drawn.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "capture/render/banner.h"
#include "pace.h"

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

// The memory-bound floor: one copy of a freshly written picture into resident memory. The
// destination is resident on purpose: a copy into new pages would pay a fault for each of the
// picture's ~2,500 pages, where a banner adds only the ~50 pages of its band, and would make any
// banner look cheap.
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
    // The shrink leaves room above the mapping, so the banner's growth keeps its address.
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
// Growing the picture by the 40 band rows and writing them once, faulting the new pages in with
// one call as the renderer does: the part of an outside banner no layout avoids (new pages from
// the system), apart from the move itself.
void BM_GrowPicture(benchmark::State& state) {
  if (kPinMmap != 1) state.SkipWithError("cannot pin the mmap threshold");
  constexpr size_t kGrown = size_t{kW} * (kH + 40) * 2;
  uint8_t* picture = fresh_picture();
  for (auto _ : state) {
    state.PauseTiming();
    picture = static_cast<uint8_t*>(std::realloc(picture, kBytes));
    std::memset(picture, 0x80, kBytes);
    state.ResumeTiming();
    StillPicture grown;
    grown.adoptHeap(picture, kW, kH);
    const bool ok = grown.growBelow(40);
    picture = grown.release();
    if (!ok) {
      state.SkipWithError("growth failed");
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

// As a capture runs it: a newly allocated picture each time, freed after the banner, with room
// above it for a top band as the run allocates it. Nothing is free just above a new mapping, so
// growing it for a bottom band relocates its page tables. Natively that costs little; under a
// hypervisor that shadows page tables every page touched afterwards faults again in the host,
// unseen by the guest (no minor faults are counted).
void BM_AddStillBannerNewPicture(benchmark::State& state, const char* placement) {
  if (kPinMmap != 1) state.SkipWithError("cannot pin the mmap threshold");
  const size_t room = std::strcmp(placement, "TOP") == 0 ? stillBannerTopBytes(kW, kH) : 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The capture writes the picture; the room stays untouched until the band is drawn.
    StillPicture picture;
    if (picture.allocateHeap(kW, kH, room, 0)) std::memset(picture.data(), 0x80, kBytes);
    state.ResumeTiming();
    if (addStillBanner(picture, placement, kText) != 0) state.SkipWithError("addStillBanner failed");
    benchmark::DoNotOptimize(picture.data());
    state.PauseTiming();
    picture.reset();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_AddStillBannerNewPicture, TOP, "TOP")->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<40>);
BENCHMARK_CAPTURE(BM_AddStillBannerNewPicture, BOTTOM, "BOTTOM")->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<40>);

// The floor of the case above for a placement that moves the picture: grow a new picture by the
// band and read one byte of each of its pages.
void BM_GrowNewPictureAndTouch(benchmark::State& state) {
  if (kPinMmap != 1) state.SkipWithError("cannot pin the mmap threshold");
  constexpr size_t kGrown = size_t{kW} * (kH + 40) * 2;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (auto _ : state) {
    state.PauseTiming();
    uint8_t* picture = fresh_picture();
    state.ResumeTiming();
    auto* grown = static_cast<uint8_t*>(std::realloc(picture, kGrown));
    if (!grown) {
      std::free(picture);
      state.SkipWithError("realloc failed");
      break;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < kGrown; i += page) sum += grown[i];
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    std::free(grown);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GrowNewPictureAndTouch)->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<40>);

}  // namespace
