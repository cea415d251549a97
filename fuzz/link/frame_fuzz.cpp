// Arbitrary bytes from the serial line through the receive ring, frame extraction and dispatch,
// with the link configured and every peer request made inert.
#include <cstddef>
#include <cstdint>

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
  if (size > 0) sn_ctl.waiting.store(data[0] & 1);
  for (size_t i = 0; i < size; ++i) {
    sornet_rx_feed(kPort, data[i]);
    // A frame pass after every sync byte, as the main loop would after a read that ends there.
    if (data[i] != kSync) continue;
    for (;;) {
      const uint32_t before = sn_frame.rx_ring[kPort].rd;
      if (sornet_rx_frame(kPort) == 0) sornet_dispatch();
      sornet_tx_discard();
      if (sn_frame.rx_ring[kPort].rd == before) break;
    }
  }
  return 0;
}
