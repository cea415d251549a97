// Arbitrary bytes from the serial line through the receive ring, frame extraction and dispatch,
// on a fresh link per input, with the link configured and every peer request made inert.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/sysinfo.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/SORNET_Buffer.h"
#include "link/sornet_state.h"

namespace {
sysinfo_t g_sys;
sysinfo_t g_copy;
sysinfo_local_t g_local;
std::optional<sornet_link> g_slot;
constexpr int kPort = 2;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sornet_link& link = g_slot.emplace();
  link.peer = {[] { return 0; }, [](int, int len) { return len; }, [] { return 0; }, [] {}, [] { return 0; }, [] {}, [](unsigned) {}};
  link.sys_sysinfo = &g_sys;
  link.sysinfo = &g_copy;
  link.sysinfo_local = &g_local;
  sornet_apply_link_config(link);
  link.com_port.store(kPort);
  // Security code 0 and small addresses, so the fuzzer reaches the set-variable and configuration
  // paths without guessing a code.
  sornet_set_addressing(link, 2, 1, 0, 0, 0);
  if (size == 0) return 0;
  link.ctl.waiting.store(data[0] & 1);
  auto pass = [&] {
    for (;;) {
      const uint32_t before = link.frame.rx_ring[kPort].rd;
      if (sornet_rx_frame(link, kPort) == 0) sornet_dispatch(link);
      sornet_tx_discard(link);
      if (link.frame.rx_ring[kPort].rd == before) break;
    }
  };
  if (data[0] & 2) {
    // The rest is one frame's content, framed by the link's own encoder, so that the dispatcher
    // and the message parsers behind the signature check see arbitrary frames.
    sornet_encode({data + 1, size - 1}, [&](uint8_t b) { sornet_rx_feed(link, kPort, b); });
    pass();
    return 0;
  }
  for (size_t i = 1; i < size; ++i) {
    sornet_rx_feed(link, kPort, data[i]);
    // A frame pass after every sync byte, as the main loop would after a read that ends there.
    if (data[i] == kSync) pass();
  }
  return 0;
}
