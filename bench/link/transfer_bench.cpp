// A 1 MiB picture sent over the serial line paced at 115200 baud, whole programs in a simulated
// camera (sornet, system_server, the datalogger), beside the stop-and-wait bound for the same
// bytes: every chunk's frame out and its acknowledgement back, at 10 bits a byte, with no time
// between them. The benchmark program runs itself again inside the camera (--inside) to do it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/sysinfo.h"
#include "datalogger.h"
#include "exchange.h"
#include "fram_layout.h"
#include "pace.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

// A smoke run sends a few chunks only: it shows the path works, not how fast.
const size_t kFileSize = bench_pace::smoke() ? 4096 : 1 << 20;
constexpr unsigned kBaud = 115200;
constexpr uint16_t kCamera = 2;  // the stand-in profile's node addresses
constexpr uint16_t kLogger = 1;
constexpr const char* kName = "bench.jpg";

// Seconds the line needs for the whole transfer when nothing but the bytes takes time.
double stop_and_wait_bound(const std::string& file) {
  char remote[64];
  std::snprintf(remote, sizeof remote, "%04u_%s", kCamera, kName);
  size_t bytes = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  for (size_t off = 0;; off += 256) {
    const size_t len = std::min<size_t>(256, file.size() - off);
    bytes += bench_line::exchange_bytes(kCamera, kLogger, remote, static_cast<uint32_t>(off), {p + off, len});
    if (len < 256) break;
  }
  return static_cast<double>(bytes) * 10.0 / kBaud;
}

// Runs a program to its end (at most an hour); its exit status.
int run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  test_support::Spawn how = test_support::Spawn::daemon(env);
  return test_support::Child(args, how).finish(std::chrono::hours(1)).status;
}

template <typename T>
bool fram_put(const std::string& root, size_t offset, T value) {
  int fd = ::open((root + sim::kFramFile).c_str(), O_RDWR);
  if (fd < 0) return false;
  bool ok = pwrite(fd, &value, sizeof value, static_cast<off_t>(sim::kFramSettingsOffset + offset)) == sizeof value;
  ::close(fd);
  return ok;
}

// Inside the simulated camera: the datalogger paced at 115200, sornet, one transfer request.
// Writes "SECONDS IDENTICAL" to result.
int inside(const std::string& file, const std::string& result) {
  const std::string root = test_support::root();
  const char* src = std::getenv("ORVA_SOURCE_DIR");
  if (root.empty() || src == nullptr) return 2;
  // Only the transfer is timed: no clock synchronisation after it.
  if (!fram_put<uint8_t>(root, offsetof(sysinfo_t, clock_sync_after_transfer), 0)) return 2;
  if (run({std::string(src) + "/sim/peers/datalogger/start"}, {"ORVA_DATALOGGER_ARGS=--baud " + std::to_string(kBaud)}) != 0)
    return 2;
  test_support::Child sornet({"sornet"}, test_support::Spawn::daemon());
  if (!sornet.started()) return 2;
  const auto t0 = std::chrono::steady_clock::now();
  const int status = run({"system_server", "--request-transfer", file, kName, "--timeout", "3000"});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sornet.stop();
  char remote[64];
  std::snprintf(remote, sizeof remote, "%04u_%s", kCamera, kName);
  const bool same = status == 0 && test_support::read_file(root + "/var/datalogger/" + remote) == test_support::read_file(file);
  std::ofstream(result) << secs << " " << (same ? 1 : 0) << "\n";
  return 0;
}

std::string g_self;

void BM_Transfer1MiB115200(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("orva-transfer-bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "picture.bin").string(), result = (dir / "result").string();
  std::string data(kFileSize, '\0');
  std::mt19937 rng(1);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(file, std::ios::binary) << data;
  const double bound = stop_and_wait_bound(data);
  double secs = 0;
  for (auto _ : state) {
    std::filesystem::remove(result);
    if (run({ORVA_SIM_LAUNCHER, "--full", "--bindir", ORVA_BIN_DIR, "--", g_self, "--inside", file, result}) != 0) {
      state.SkipWithError("the simulated camera did not run");
      break;
    }
    int same = 0;
    std::istringstream(test_support::read_file(result)) >> secs >> same;
    if (same != 1) {
      state.SkipWithError("the file did not arrive identical");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["bound_s"] = bound;
  state.counters["ratio"] = secs / bound;
  state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Transfer1MiB115200)->Apply(bench_pace::iterations<1>)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--inside") == 0) return inside(argv[2], argv[3]);
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
