// Arbitrary bytes from the serial line through the receive ring, frame extraction and dispatch,
// with the link configured and every peer request made inert.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sysinfo.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/SORNET_Buffer.h"
#include "link/sornet_state.h"

namespace {
sysinfo_t g_sys;
sysinfo_t g_link;
sysinfo_local_t g_local;
constexpr int kPort = 2;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sn_peer = {[] { return 0; }, [](int, int len) { return len; }, [] { return 0; }, [] {}, [](unsigned) {}};
  sn_sys_sysinfo = &g_sys;
  sn_sysinfo = &g_link;
  sn_sysinfo_local = &g_local;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sornet_reset_state();
  sornet_apply_link_config();
  sn_com_port.store(kPort);
  // Security code 0 and small addresses, so the fuzzer reaches the set-variable and configuration
  // paths without guessing a code.
  sornet_set_addressing(2, 1, 0, 0, 0);
  if (size == 0) return 0;
  sn_ctl.waiting.store(data[0] & 1);
  auto pass = [] {
    for (;;) {
      const uint32_t before = sn_frame.rx_ring[kPort].rd;
      if (sornet_rx_frame(kPort) == 0) sornet_dispatch();
      sornet_tx_discard();
      if (sn_frame.rx_ring[kPort].rd == before) break;
    }
  };
  if (data[0] & 2) {
    // The rest is one frame's content: signed and quoted here, so that the dispatcher and the
    // message parsers behind the signature check see arbitrary frames.
    std::vector<uint8_t> frame(data + 1, data + size);
    auto nul = sornet_nullifier(sornet_signature(frame));
    frame.push_back(nul[0]);
    frame.push_back(nul[1]);
    sornet_rx_feed(kPort, kSync);
    for (uint8_t b : frame) {
      if (b == kSync || b == kQuote) {
        sornet_rx_feed(kPort, kQuote);
        sornet_rx_feed(kPort, static_cast<uint8_t>(b + 0x20));
      } else {
        sornet_rx_feed(kPort, b);
      }
    }
    sornet_rx_feed(kPort, kSync);
    pass();
    return 0;
  }
  for (size_t i = 1; i < size; ++i) {
    sornet_rx_feed(kPort, data[i]);
    // A frame pass after every sync byte, as the main loop would after a read that ends there.
    if (data[i] == kSync) pass();
  }
  return 0;
}
