// N cameras on one simulated RS-485 bus at 115200 baud, each sending a file of the same size to the
// datalogger, all requested at once (whole programs: sim/orva-net), at a rate of collision
// detection by the senders' echo (detect_pct: never, the bus's default, always). Against the bus's
// own limit for the same frames: every chunk's frame and its acknowledgement, for every camera, at
// 10 bits a byte and back to back. Also the collisions the bus recorded (and of them those whose
// sender's echo did not show them), the chunks sent again by the cameras' drivers and by the
// protocol, where the line's time went (clean frames, collided ones, silence), how long the last
// camera took against the first, the host's CPU time and peak memory per simulated camera, and the
// transfers that failed or stored something else than the camera's file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "busview.h"
#include "datalogger.h"
#include "exchange.h"
#include "pace.h"
#include "tests/support/child.h"

namespace {

constexpr unsigned kBaud = 115200;
constexpr uint16_t kLogger = 1;
constexpr int kDefaultDetect = 50;  // orva-bus's own default
// Many cameras share two host cores: the sizes keep a full run within minutes (16 cameras send
// 16 x 32 KiB, about 50 s of line), a smoke run within seconds.
size_t file_size(int cameras) {
  if (bench_pace::smoke()) return 1024;
  return cameras >= 16 ? 32 * 1024 : 64 * 1024;
}

double bus_limit(int cameras, size_t size) {
  // The data bytes are taken as needing no quoting (random data quotes about 1 byte in 128).
  const std::vector<uint8_t> chunk(256, 0x55);
  size_t bytes = 0;
  for (int k = 1; k <= cameras; ++k) {
    const uint16_t addr = static_cast<uint16_t>(k + 1);
    char remote[64];
    std::snprintf(remote, sizeof remote, "%04u_bench.bin", addr);
    for (size_t off = 0;; off += 256) {
      const size_t len = std::min<size_t>(256, size - off);
      bytes += bench_line::exchange_bytes(addr, kLogger, remote, static_cast<uint32_t>(off),
                                          std::span(chunk).first(len));
      if (len < 256) break;
    }
  }
  return static_cast<double>(bytes) * 10.0 / kBaud;
}

struct Cam {
  int status = -1;
  double done = 0, cpu = 0;
  long peak_kb = 0;
  bool identical = false;
};

void BM_BusCameras(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int detect = static_cast<int>(state.range(1));
  const size_t size = file_size(n);
  const std::string out = (std::filesystem::temp_directory_path() / ("orva-bus-bench." + std::to_string(getpid()))).string();
  std::vector<Cam> cams;
  size_t collisions = 0, unseen = 0, resends = 0, driver_resends = 0, frames = 0;
  double clean_s = 0, collided_s = 0;
  for (auto _ : state) {
    std::filesystem::remove(out);
    auto done = test_support::run({ORVA_SOURCE_DIR "/sim/orva-net", "--cameras", std::to_string(n), "--baud",
                                   std::to_string(kBaud), "--detect", std::to_string(detect), "--bindir", ORVA_BIN_DIR, "--", "bash",
                                   ORVA_SOURCE_DIR "/bench/link/bus_run.sh", std::to_string(size), out},
                                  {}, std::chrono::hours(1));
    if (done.status != 0) {
      state.SkipWithError(("orva-net failed: " + done.err).c_str());
      return;
    }
    cams.clear();
    std::ifstream in(out);
    std::string tag;
    int k = 0, addr = 0;
    Cam c;
    while (in >> tag >> k >> addr >> c.status >> c.done >> c.identical >> c.cpu >> c.peak_kb) cams.push_back(c);
    if (static_cast<int>(cams.size()) != n) {
      state.SkipWithError("the run reported fewer cameras than it had");
      return;
    }
    double last = 0;
    for (const auto& x : cams) last = std::max(last, x.done);
    state.SetIterationTime(last);
    // Collisions and resends from the bus's record: a chunk a camera sent more than once was resent.
    std::ifstream rin(out + ".record");
    auto rec = busview::parse(rin);
    collisions = unseen = resends = driver_resends = frames = 0;
    clean_s = collided_s = 0;
    if (rec) {
      // A chunk sent again: by the camera's driver after a collision it detected (it cut the send
      // short, or found it at the end) or after a reply window without the reply (it sends again
      // within its listening bound, about a second), or by the protocol after its response
      // time-out (2 s at the least).
      std::map<std::tuple<std::string, uint8_t, uint32_t>, long long> last_end_us;
      for (const auto& t : rec->tx) {
        ++frames;
        collisions += t.collided;
        unseen += t.collided && t.unseen;
        (t.collided ? collided_s : clean_s) += static_cast<double>(t.end_us - t.start_us) / 1e6;
        if (t.stopped) {  // its head only: what it was may be cut off
          ++driver_resends;
          continue;
        }
        if (t.sent != busview::Kind::file_send) continue;
        auto [it, first] = last_end_us.try_emplace({t.node, t.tran, t.offset}, t.end_us);
        if (first) continue;
        ++(t.start_us - it->second >= 2000000 ? resends : driver_resends);
        it->second = t.end_us;
      }
    }
    std::filesystem::remove(out + ".record");
    std::filesystem::remove(out);
  }
  double first = 1e9, last = 0, cpu = 0, peak = 0;
  int failed = 0, corrupt = 0;
  for (const auto& x : cams) {
    first = std::min(first, x.done);
    last = std::max(last, x.done);
    cpu += x.cpu;
    peak += static_cast<double>(x.peak_kb);
    failed += x.status != 0;
    corrupt += x.status == 0 && !x.identical;
  }
  const double limit = bus_limit(n, size);
  state.counters["detect_pct"] = detect;
  state.counters["file_kb"] = static_cast<double>(size) / 1024;
  state.counters["total_s"] = last;
  state.counters["limit_s"] = limit;
  state.counters["vs_limit"] = last / limit;
  state.counters["first_s"] = first;
  state.counters["last_vs_first"] = last / first;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["collided"] = static_cast<double>(collisions);
  state.counters["unseen"] = static_cast<double>(unseen);
  // The line's time: in clean transmissions, in collided ones (overlapping ones each counted).
  state.counters["clean_s"] = clean_s;
  state.counters["collided_s"] = collided_s;
  state.counters["resends"] = static_cast<double>(resends);
  state.counters["driver_resends"] = static_cast<double>(driver_resends);
  state.counters["failed"] = failed;
  state.counters["corrupt"] = corrupt;
  state.counters["cpu_s_per_cam"] = cpu / n;
  state.counters["peak_mb_per_cam"] = peak / n / 1024;
}
// A smoke run shows that one camera, and two sharing the line with and without collision
// detection, still get their files through.
BENCHMARK(BM_BusCameras)
    ->ArgNames({"cameras", "detect"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (bench_pace::smoke()) {
        b->Args({1, kDefaultDetect})->Args({2, 0})->Args({2, 100});
        return;
      }
      for (int detect : {0, kDefaultDetect, 100}) {
        for (int n : {1, 2, 4, 8, 16}) b->Args({n, detect});
      }
    })
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
