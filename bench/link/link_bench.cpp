// Link throughput in bytes per second: the receive path (feed, extract, check, dispatch) and the
// transmit path (build, sign, quote), beside a plain memcpy of the same bytes. A 115200-baud line
// carries about 11520 bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/sysinfo.h"
#include "datalogger.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/sornet_state.h"

namespace {

sysinfo_t g_sys;
sysinfo_t g_copy;
std::optional<sornet_link> g_slot;
sysinfo_local_t g_local;
constexpr int kPort = 2;

// A fresh link with inert peers.
sornet_link& setup() {
  sornet_link& g_link = g_slot.emplace();
  g_link.peer = {[] { return 0; }, [](int, int len) { return len; }, [] { return 0; }, [] {}, [] { return 0; }, [] {}, [](unsigned) {}};
  g_link.sys_sysinfo = &g_sys;
  g_link.sysinfo = &g_copy;
  g_link.sysinfo_local = &g_local;
  g_link.com_port.store(kPort);
  sornet_set_addressing(g_link, 2, 1, 0, 0, 0);
  return g_link;
}

// A set-variable message for a 200-character banner, as the datalogger sends it on the wire.
std::vector<uint8_t> banner_frame() {
  std::vector<uint8_t> b{0xA0, 0x02, 0x00, 0x01, 0x10, 0x02, 0x00, 0x01, 27, 5, 0x00, 0x00};
  for (char c : std::string("Public")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  b.push_back(16);
  for (char c : std::string("ORVAStillBanner1")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  b.push_back(0);
  b.push_back(0);
  for (int i = 0; i < 200; ++i) b.push_back(static_cast<uint8_t>(i == 50 ? 0xBD : 'a' + i % 26));
  b.push_back(0);
  return dl::wire(std::move(b));
}

void BM_ReceivePath(benchmark::State& state) {
  sornet_link& g_link = setup();
  const std::vector<uint8_t> wire = banner_frame();
  // The frame must get through the frame check, or only the rejection path is measured.
  for (uint8_t b : wire) sornet_rx_feed(g_link, kPort, b);
  if (sornet_rx_frame(g_link, kPort) != 0) {
    state.SkipWithError("the banner frame fails the frame check");
    return;
  }
  sornet_dispatch(g_link);
  sornet_tx_discard(g_link);
  for (auto _ : state) {
    for (uint8_t b : wire) sornet_rx_feed(g_link, kPort, b);
    for (;;) {
      const uint32_t before = g_link.frame.rx_ring[kPort].rd;
      if (sornet_rx_frame(g_link, kPort) == 0) benchmark::DoNotOptimize(sornet_dispatch(g_link));
      if (g_link.frame.rx_ring[kPort].rd == before) break;
    }
    sornet_tx_discard(g_link);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ReceivePath);

void BM_TransmitPath(benchmark::State& state) {
  sornet_link& g_link = setup();
  uint8_t chunk[256];
  for (int i = 0; i < 256; ++i) chunk[i] = static_cast<uint8_t>(i);
  size_t wire = 0;
  for (auto _ : state) {
    sornet_tx_header(g_link, {10, 1, 1, 0, 2, 1, 1, 0, 2, 28, 7});
    for (uint8_t b : chunk) sornet_tx_byte(g_link, b);
    sornet_tx_finish(g_link);
    wire = sornet_tx_queued(g_link);
    sornet_tx_discard(g_link);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire));
}
BENCHMARK(BM_TransmitPath);

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> src = banner_frame();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
