// Device-configuration messages with arbitrary content after a valid header and security code, in
// short and full frames, through frame extraction and dispatch; every peer request inert.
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
constexpr uint16_t kOwn = 2;
constexpr uint16_t kSecurity = 0x5A17;
constexpr uint8_t kTypes[] = {15, 16, 19, 17, 18, 15, 16, 19};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sornet_link& link = g_slot.emplace();
  link.peer = {[] { return 0; }, [](int, int len) { return len; }, [] { return 0; }, [] {},
               [] { return 0; }, [] {}, [](unsigned) {}};
  link.sys_sysinfo = &g_sys;
  link.sysinfo = &g_copy;
  link.sysinfo_local = &g_local;
  sornet_apply_link_config(link);
  link.com_port.store(kPort);
  sornet_set_addressing(link, kOwn, 1, 0, 0, kSecurity);
  // Selector: bit 0 short or full frame, bits 1-3 the message type, bit 4 a period already open.
  const uint8_t sel = data[0];
  if (sel & 0x10) link.ctl.link_flags.store(0x80);
  std::vector<uint8_t> frame;
  const uint8_t type = kTypes[(sel >> 1) & 7];
  if (sel & 1) {
    frame = {0xF0, type, 7};
  } else {
    frame = {0xA0, kOwn, 0x00, 0x01, 0x00, kOwn, 0x00, 0x01, type, 7};
  }
  frame.push_back(kSecurity >> 8);
  frame.push_back(kSecurity & 0xFF);
  frame.insert(frame.end(), data + 1, data + size);
  sornet_encode(frame, [&](uint8_t b) { sornet_rx_feed(link, kPort, b); });
  if (sornet_rx_frame(link, kPort) == 0) sornet_dispatch(link);
  sornet_tx_discard(link);
  return 0;
}
