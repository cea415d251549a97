// Still-picture stages of the simulated camera (raw render, image pipe, JPEG encode) on a full
// 2592 x 1944 picture, each reported beside a bare libjpeg-turbo compression of the same UYVY
// picture at the same quality, timed in the same run ("x_bare": stage time / bare time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstring>
#include <vector>

#include "bare_jpeg.h"
#include "pace.h"
#include "drivers/capture/scene.h"
#include "drivers/capture/sensor.h"
#include "drivers/ipipe/convert.h"
#include "drivers/physmem/physmem.h"
#include "platform/codec_engine.h"
#include "platform/dm355_ipipe.h"

namespace {

constexpr uint32_t kW = 2592, kH = 1944;
constexpr int kQuality = 90;

// The program's parameter words for the full picture (mode 1, colour class 1, gamma 0.5).
IpipeParams full_params() {
  IpipeParams p{};
  auto set = [&](size_t off, int32_t v) { ipipe_word(p, off) = v; };
  set(IPIPE_PARAM_WIDTH, kW);
  set(IPIPE_PARAM_HEIGHT, kH);
  set(IPIPE_PARAM_OUTPUT_PITCH, 2 * kW);
  set(IPIPE_PARAM_LAST_LINE, kH - 1);
  set(IPIPE_PARAM_LAST_INPUT_COLUMN, kW / 2 + 31);
  set(IPIPE_PARAM_LAST_OUTPUT_COLUMN, kW / 2 - 1);
  const int32_t pattern[4] = {1, 0, 3, 2};
  for (size_t i = 0; i < 4; ++i) set(IPIPE_PARAM_MOSAIC + 4 * i, pattern[i]);
  set(IPIPE_PARAM_DIGITAL_GAIN, 256);
  for (size_t i = 0; i < 4; ++i) set(IPIPE_PARAM_WB_GAINS + 4 * i, 256);
  const double m[9] = {1.6095, -0.7108, 0.09375, -0.3358, 1.8633, -0.5352, -0.1172, -0.7188, 1.8325};
  for (size_t i = 0; i < 9; ++i) set(IPIPE_PARAM_COLOUR_MATRIX + 4 * i, static_cast<int32_t>(m[i] * 256) & 0xFFF);
  const int32_t yuv[12] = {77, 150, 29, 980, 940, 128, 128, 917, 1003, 0, 128, 128};
  for (size_t i = 0; i < 12; ++i) set(IPIPE_PARAM_YCBCR_MATRIX + 4 * i, yuv[i]);
  return p;
}

IpipeGamma root_gamma() {
  IpipeGamma g{};
  g.header[4] = 3;
  int prev = 0;
  for (size_t i = 0; i < IPIPE_GAMMA_ENTRIES; ++i) {
    int v = static_cast<int>(std::pow((i + 1) / 512.0, 0.5) * 1024);
    for (auto& t : g.table) t[i] = {static_cast<int16_t>(v - prev), static_cast<int16_t>(prev)};
    prev = v;
  }
  return g;
}

struct Picture {
  std::vector<uint16_t> raw;
  std::vector<uint8_t> uyvy;
  simhw::IpipeSetup setup;
};

// The synthetic scene through the sensor and the pipe: a realistic picture to compress.
const Picture& picture() {
  static const Picture* pic = [] {
    auto* p = new Picture;
    p->raw.resize(size_t{kW} * kH);
    p->uyvy.resize(size_t{kW} * kH * 2);
    simhw::sensor().render(p->raw.data(), kW, kH);
    IpipeGamma g = root_gamma();
    simhw::ipipe_setup(full_params(), &g, &p->setup);
    simhw::ipipe_convert_rect(p->setup, p->raw.data(), 0, kH, 0, kW, p->uyvy.data(), 2 * kW);
    return p;
  }();
  return *pic;
}

size_t bare_compress(const uint8_t* uyvy) {
  static BareJpeg b(kW, kH);
  return b.compress(uyvy, kQuality);
}

// Processor time of this thread: six people share two cores, so wall time says little.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_of(auto&& fn) {
  double t0 = thread_seconds();
  fn();
  return thread_seconds() - t0;
}

// Runs the stage and, between its iterations (outside the timing), the bare compression, so both
// see the same machine; reports the ratio of their medians.
template <typename Fn>
void run_stage(benchmark::State& state, Fn&& stage) {
  const Picture& p = picture();
  std::vector<double> ts, tb;
  for (auto _ : state) {
    ts.push_back(seconds_of(stage));
    state.PauseTiming();
    tb.push_back(seconds_of([&] { benchmark::DoNotOptimize(bare_compress(p.uyvy.data())); }));
    state.ResumeTiming();
  }
  std::sort(ts.begin(), ts.end());
  std::sort(tb.begin(), tb.end());
  state.counters["bare_ms"] = tb[tb.size() / 2] * 1e3;
  state.counters["x_bare"] = ts[ts.size() / 2] / tb[tb.size() / 2];
}

void BM_BareJpegCompress(benchmark::State& state) {
  const Picture& p = picture();
  size_t n = 0;
  for (auto _ : state) n = bare_compress(p.uyvy.data());
  state.counters["jpeg_bytes"] = static_cast<double>(n);
}

void BM_RawRender(benchmark::State& state) {
  std::vector<uint16_t> raw(size_t{kW} * kH);
  picture();
  run_stage(state, [&] {
    simhw::sensor().render(raw.data(), kW, kH);
    benchmark::DoNotOptimize(raw.data());
  });
}

// Two passes over half lines, as the program asks for a frame of this width.
void BM_IpipeConvert(benchmark::State& state) {
  const Picture& p = picture();
  std::vector<uint8_t> out(size_t{kW} * kH * 2);
  run_stage(state, [&] {
    simhw::ipipe_convert_rect(p.setup, p.raw.data(), 0, kH, 0, kW / 2, out.data(), 2 * kW);
    simhw::ipipe_convert_rect(p.setup, p.raw.data(), 0, kH, kW / 2, kW / 2, out.data() + kW, 2 * kW);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_CodecEncode(benchmark::State& state) {
  const Picture& p = picture();
  CERuntime_init();
  Engine_Handle e = Engine_open("image", nullptr, nullptr);
  IMGENC1_Params cp{sizeof(IMGENC1_Params), kH, kW, 4, XDM_BYTE, XDM_YUV_422ILE};
  IMGENC1_Handle c = IMGENC1_create(e, "jpegenc", &cp);
  IMGENC1_DynamicParams d{sizeof(IMGENC1_DynamicParams), 0, XDM_YUV_422ILE, kH, kW, 0, XDM_ENCODE_AU, kQuality};
  IMGENC1_Status st{};
  st.size = sizeof st;
  IMGENC1_control(c, XDM_SETPARAMS, &d, &st);
  IMGENC1_control(c, XDM_GETBUFINFO, &d, &st);
  // Above the contiguous allocator's limit the program uses the capture driver's memory: blocks of
  // the simulated physical memory, as here.
  auto in_size = static_cast<uint32_t>(st.bufInfo.minInBufSize[0]);
  auto out_size = static_cast<uint32_t>(st.bufInfo.minOutBufSize[0]);
  uint32_t in_phys = simhw::phys_alloc(in_size), out_phys = simhw::phys_alloc(out_size);
  uint8_t* in = simhw::phys_span(in_phys, in_size);
  uint8_t* out = simhw::phys_span(out_phys, out_size);
  if (e == nullptr || c == nullptr || in == nullptr || out == nullptr) {
    state.SkipWithError("codec set-up failed");
    return;
  }
  std::memcpy(in, p.uyvy.data(), in_size);
  XDM1_BufDesc ib{}, ob{};
  ib.numBufs = ob.numBufs = 1;
  ib.descs[0] = {in, static_cast<int32_t>(in_size), 0};
  ob.descs[0] = {out, static_cast<int32_t>(out_size), 0};
  IMGENC1_InArgs ia{sizeof ia};
  IMGENC1_OutArgs oa{sizeof oa, 0, 0, 0};
  int32_t status = 0;
  run_stage(state, [&] { status |= IMGENC1_process(c, &ib, &ob, &ia, &oa); });
  if (status != IMGENC1_EOK) state.SkipWithError("encode failed");
  state.counters["jpeg_bytes"] = oa.bytesGenerated;
  simhw::phys_free(out_phys);
  simhw::phys_free(in_phys);
  IMGENC1_delete(c);
  Engine_close(e);
}

BENCHMARK(BM_BareJpegCompress)->Unit(benchmark::kMillisecond)->Apply(bench_pace::min_time_ms<1000>);
BENCHMARK(BM_RawRender)->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<15>);
BENCHMARK(BM_IpipeConvert)->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<15>);
BENCHMARK(BM_CodecEncode)->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<15>);

}  // namespace

BENCHMARK_MAIN();
