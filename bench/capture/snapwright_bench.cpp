// snapwright speed and memory: the whole run on the simulated camera (exposure already settled)
// and its stages, each reported as a ratio to the bare libjpeg-turbo compression of the same
// 2592 x 1944 UYVY picture at the same quality, measured in the same run. Everything is timed in CPU
// time (the stages on this thread's clock, a whole run as its process's user + system time): on a
// shared machine a wall clock also counts the spells spent waiting for a core, and the ratios
// swung with the load.
//
// Started outside a simulated camera, the program runs itself again inside one (sim/orva-sim), so
// the whole-run case has system_server, the log process and the capture-parameter segment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bare_jpeg.h"
#include "pace.h"
#include "capture/capture_device.h"
#include "capture/encode/jpeg_writer.h"
#include "capture/ipipe.h"
#include "common/sysinfo.h"
#include "platform/device.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

constexpr int kQuality = 90;
constexpr uint32_t kW = DM355_STILL_WIDTH, kH = DM355_STILL_HEIGHT;
constexpr size_t kFrame = size_t{kW} * kH * 2;

using Clock = std::chrono::steady_clock;

// The camera's stage set-up, in process: records, capture device, image pipe, and one picture.
struct Camera {
  std::unique_ptr<sysinfo_t> si = std::make_unique<sysinfo_t>();
  std::unique_ptr<sysinfo_local_t> sl = std::make_unique<sysinfo_local_t>();
  std::vector<uint8_t> raw = std::vector<uint8_t>(kFrame);
  std::vector<uint8_t> yuv = std::vector<uint8_t>(kFrame);
  StillMemRequest request{};
  DeviceFd video;
  ImagePipe pipe;
  bool ready = false;

  Camera() {
    std::memset(si.get(), 0, sizeof *si);
    std::memset(sl.get(), 0, sizeof *sl);
    si->wb_colour_temp = 1;
    sl->sensor_mode = 1;
    sl->sensor_exposure = 2700 / 4;
    sl->sensor_gain = 64;
    sl->sensor_red_gain = sl->sensor_green_gain = sl->sensor_blue_gain = 0x100;
    for (auto& g : sl->ipipe_wb_gain) g = 256;
    sl->ipipe_digital_gain = 340;
    request = StillMemRequest{0, 0, dm355_user_addr(raw.data()), kW, kH, static_cast<uint32_t>(kFrame)};
    ready = openVideoDevice(video, &request, sl.get()) == 0 &&
            initIpipe(pipe, &request, {si.get(), sl.get(), false}) == 0 &&
            captureStill(video, pipe, &request, yuv.data()) == 0;
  }
};

Camera& camera() {
  static Camera c;
  return c;
}

BareJpeg& bare() {
  static BareJpeg b(kW, kH);
  return b;
}
size_t bareCompress(const uint8_t* uyvy, int quality) { return bare().compress(uyvy, quality); }

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds this thread spends in fn.
double secondsOf(auto&& fn) {
  const double t0 = threadSeconds();
  fn();
  return threadSeconds() - t0;
}

double bareOnce() {
  return secondsOf([] { benchmark::DoNotOptimize(bareCompress(camera().yuv.data(), kQuality)); });
}

// Seconds of one bare compression: the best seen in this run (a few runs up front, then every one
// the stage benchmarks make).
double g_bare_best = 0;
double bareSeconds() {
  if (g_bare_best == 0) {
    g_bare_best = 1e9;
    for (int i = 0; i < 10; ++i) g_bare_best = std::min(g_bare_best, bareOnce());
  }
  return g_bare_best;
}

// Runs the body once per iteration under manual time, then, untimed, the between() step and one bare
// compression. The ratio sets the best stage iteration beside the best bare compression interleaved
// with it, so both are drawn from the same spell of load from other processes on the machine.
template <typename Body, typename Between = void (*)()>
void timed(benchmark::State& state, Body body, bool is_bare = false, Between between = [] {}) {
  if (!camera().ready) {
    state.SkipWithError("the simulated camera could not be set up");
    return;
  }
  bareSeconds();
  double best = 1e9, bare = 1e9;
  for (auto _ : state) {
    double s = secondsOf(body);
    state.SetIterationTime(s);
    best = std::min(best, s);
    between();
    bare = std::min(bare, is_bare ? s : bareOnce());
  }
  g_bare_best = std::min(g_bare_best, bare);
  state.counters["best_ms"] = best * 1e3;
  state.counters["bare_ms"] = bare * 1e3;
  state.counters["x_bare"] = best / bare;
}

void BM_BareLibjpegCompression(benchmark::State& state) {
  timed(state, [] { benchmark::DoNotOptimize(bareCompress(camera().yuv.data(), kQuality)); }, true);
}

void BM_RawCaptureRender(benchmark::State& state) {
  timed(state, [] {
    if (xioctl(camera().video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &camera().request) != 0)
      std::abort();
  });
}

void BM_ImagePipeConversion(benchmark::State& state) {
  timed(state, [] {
    if (ipipeToBuffer(camera().pipe, &camera().request, camera().yuv.data()) != 0) std::abort();
  });
}

void BM_JpegEncodeAndWrite(benchmark::State& state) {
  char path[] = "/tmp/snapwright_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  // Between pictures the previous file reaches the disk, as it long has on the camera by the next
  // capture; otherwise the timed truncation waits for the write-back of the iteration just before.
  const JpegRun writer{&camera().video, camera().si.get(), camera().sl.get(), 0};
  timed(
      state, [&] { saveJpeg(writer, kW, kH, kQuality, path, "", "", 46.8, 9.8, 0, camera().yuv.data()); }, false,
      [&] {
        int f = open(path, O_RDONLY);
        if (f >= 0) {
          fdatasync(f);
          close(f);
        }
      });
  unlink(path);
}

// The part of the JPEG stage that is not encoding: the writer's input block obtained from the capture
// driver, mapped through /dev/mem, filled with the one copy of the picture, and given back.
void BM_JpegInputBlock(benchmark::State& state) {
  int mem = dev_open("/dev/mem", O_RDWR | O_SYNC);
  const int video = camera().video.get();
  timed(state, [&] {
    StillMemRequest r{0, 0, 0, kW, kH, static_cast<uint32_t>(kFrame)};
    if (xioctl(video, STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, &r) != 0) std::abort();
    void* p = dev_mmap(nullptr, kFrame, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, mem, r.phys_addr);
    if (p == MAP_FAILED) std::abort();
    std::memcpy(p, camera().yuv.data(), kFrame);
    dev_munmap(p, kFrame);
    xioctl(video, STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &r);
  });
  dev_close(mem);
}

// ---- the whole program on the simulated camera ----------------------------------------------------

// One snapwright process with these arguments, its standard error dropped: wall and CPU seconds
// (user + system), the part of the CPU time its simulated hardware reported (sensor and image pipe,
// which are not the camera's code), peak resident size, the camera's own share of it (its heap,
// without the simulated sensor's scene and physical memory) and the driver memory it held (the
// camera's buffers in simulated physical memory); ok when it exited 0.
struct ProcessRun {
  bool ok = false;
  double wall = 0, cpu = 0, hardware = 0;
  long peak_kb = 0, own_peak_kb = 0, driver_kb = 0;
  double own() const { return cpu - hardware; }
};

// The largest memory figures over the runs of a case.
void keepPeaks(ProcessRun& peaks, const ProcessRun& r) {
  peaks.peak_kb = std::max(peaks.peak_kb, r.peak_kb);
  peaks.own_peak_kb = std::max(peaks.own_peak_kb, r.own_peak_kb);
  peaks.driver_kb = std::max(peaks.driver_kb, r.driver_kb);
}

// What the process pid reported in the simulated hardware's log: seconds of CPU (-1 without a
// report), the peak of its anonymous resident size and of the driver memory it held, in kB.
struct HardwareReport {
  double seconds = -1;
  long peak_kb = 0;
  long driver_kb = 0;
};
HardwareReport hardwareReport(const std::string& log, pid_t pid) {
  HardwareReport found;
  FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return found;
  long who = 0, kb = 0, driver = 0;
  unsigned long long ns = 0;
  while (std::fscanf(f, "%ld %llu %ld %ld", &who, &ns, &kb, &driver) == 4)
    if (who == pid) found = {static_cast<double>(ns) * 1e-9, kb, driver};
  std::fclose(f);
  return found;
}

ProcessRun runSnapwright(std::vector<std::string> args) {
  const std::string log = test_support::root() + "/sim-hardware-cpu.log";
  args.insert(args.begin(), std::string(ORVA_BIN_DIR) + "/snapwright");
  test_support::Spawn how;
  how.out = test_support::Spawn::Stream::inherit;
  how.err_file = "/dev/null";
  how.env = {"ORVA_SIM_CPU_LOG=" + log};
  ProcessRun r;
  const auto t0 = Clock::now();
  test_support::Child snap(args, how);
  const test_support::Finished done = snap.finish(std::chrono::minutes(5));
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = done.cpu_s;
  r.peak_kb = done.peak_kb;
  const HardwareReport report = hardwareReport(log, done.pid);
  r.hardware = report.seconds;
  r.own_peak_kb = report.peak_kb;
  r.driver_kb = report.driver_kb;
  r.ok = done.status == 0 && r.hardware >= 0;
  return r;
}

// The whole-run cases report what the others do (a CSV report takes the same counters from every
// case): best_ms and x_bare are the camera's own CPU time, the process's minus its simulated
// hardware's; the label gives the whole process's CPU time beside it, the wall time, the peak
// resident size, the camera's own share of it and the driver memory it held (the largest over the
// runs of each).
void reportWholeRun(benchmark::State& state, const ProcessRun& best, double bare, const ProcessRun& peaks) {
  state.counters["best_ms"] = best.own() * 1e3;
  state.counters["bare_ms"] = bare * 1e3;
  state.counters["x_bare"] = best.own() / bare;
  char label[240];
  std::snprintf(label, sizeof label,
                "process cpu %.1f ms (x%.2f) of which sim hardware %.1f ms; wall %.1f ms; peak rss %.1f MB, the camera's "
                "own %.1f MB heap + %.1f MB driver memory",
                best.cpu * 1e3, best.cpu / bare, best.hardware * 1e3, best.wall * 1e3,
                static_cast<double>(peaks.peak_kb) / 1024.0, static_cast<double>(peaks.own_peak_kb) / 1024.0,
                static_cast<double>(peaks.driver_kb) / 1024.0);
  state.SetLabel(label);
}

sysinfo_local_t* attachLocal(benchmark::State& state) {
  if (test_support::root().empty()) {
    state.SkipWithError("not inside a simulated camera");
    return nullptr;
  }
  int id = shmget(kSysinfoLocalKey, 0, 0);
  auto* local = id == -1 ? nullptr : static_cast<sysinfo_local_t*>(shmat(id, nullptr, 0));
  if (local == nullptr || local == reinterpret_cast<void*>(-1)) {
    state.SkipWithError("no sysinfo_local");
    return nullptr;
  }
  return local;
}

void BM_SnapwrightWholeRun(benchmark::State& state) {
  sysinfo_local_t* local = attachLocal(state);
  if (local == nullptr) return;
  const std::string out = test_support::root() + "/bench.jpg";
  const double bare = bareSeconds();
  ProcessRun best;
  best.cpu = 1e9;
  ProcessRun peaks;
  for (auto _ : state) {
    local->exposure_done = 1;  // settled before the run
    const ProcessRun r = runSnapwright({"-q", "90", "-f", out.c_str()});
    if (!r.ok) {
      state.SkipWithError("snapwright failed");
      break;
    }
    state.SetIterationTime(r.own());
    if (r.own() < best.own()) best = r;
    keepPeaks(peaks, r);
  }
  shmdt(local);
  reportWholeRun(state, best, bare, peaks);
}

// snapwright -i: two raw frames, the index, the false-colour picture and its legend, the JPEG, beside
// one bare compression of a picture of the same size. The scene is built by an untimed first run (it
// is kept in the camera's folder), so only the camera's work counts.
void BM_SnapwrightNdviWholeRun(benchmark::State& state) {
  sysinfo_local_t* local = attachLocal(state);
  if (local == nullptr) return;
  const std::string out = test_support::root() + "/bench_ndvi.jpg";
  auto release = [&] {  // settled and released, as the camera's peers leave it for an NDVI picture
    local->exposure_done = 1;
    local->exposure_go = 1;
  };
  release();
  if (!runSnapwright({"-i", "-q", "90", "-f", out.c_str()}).ok) state.SkipWithError("snapwright -i failed");
  const double bare = bareSeconds();
  ProcessRun best;
  best.cpu = 1e9;
  ProcessRun peaks;
  for (auto _ : state) {
    release();
    const ProcessRun r = runSnapwright({"-i", "-q", "90", "-f", out.c_str()});
    if (!r.ok) {
      state.SkipWithError("snapwright -i failed");
      break;
    }
    state.SetIterationTime(r.own());
    if (r.own() < best.own()) best = r;
    keepPeaks(peaks, r);
  }
  shmdt(local);
  reportWholeRun(state, best, bare, peaks);
}

BENCHMARK(BM_BareLibjpegCompression)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::min_time_ms<2000>);
BENCHMARK(BM_RawCaptureRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::min_time_ms<2000>);
BENCHMARK(BM_ImagePipeConversion)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::min_time_ms<2000>);
BENCHMARK(BM_JpegEncodeAndWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::min_time_ms<2000>);
BENCHMARK(BM_JpegInputBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<100>);
BENCHMARK(BM_SnapwrightWholeRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<15>);
BENCHMARK(BM_SnapwrightNdviWholeRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(bench_pace::iterations<15>);

}  // namespace

int main(int argc, char** argv) {
  if (test_support::root().empty() && std::getenv("ORVA_BENCH_NO_SIM") == nullptr) {
    // Into a simulated camera first; the capture-parameter segment is made there by orva-capparam.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::vector<char*> args{const_cast<char*>(ORVA_SIM_LAUNCHER), const_cast<char*>("--full"),
                              const_cast<char*>("--bindir"), const_cast<char*>(ORVA_BIN_DIR),
                              const_cast<char*>("--"), const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>("orva-capparam 0 && exec \"$0\" \"$@\""), self};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execv(args[0], args.data());
      std::perror("snapwright_bench: cannot start the simulated camera");
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
