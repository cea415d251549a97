// Helpers of the link tests: frames made by the simulated datalogger's own encoder are fed through
// the camera's frame layer, and what the camera queued is read back the same way.
#pragma once

#include <cstring>
#include <vector>

#include "datalogger.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/sornet_state.h"

namespace link_test {

inline constexpr int kPort = 2;
inline constexpr uint16_t kOwn = 2;
inline constexpr uint16_t kLogger = 1;
inline constexpr uint16_t kSecurity = 0x1234;

inline void feed(const std::vector<uint8_t>& wire) {
  for (uint8_t b : wire) sornet_rx_feed(kPort, b);
}

// Frames queued in the transmit ring since the last call (the ring is drained).
inline std::vector<dl::Frame> sent_frames() {
  std::vector<uint8_t> bytes;
  const auto& ring = sn_frame.tx_ring[kPort];
  while (sn_frame.tx_rd != sn_frame.tx_wr) {
    bytes.push_back(ring[sn_frame.tx_rd]);
    sn_frame.tx_rd = (sn_frame.tx_rd + 1) % kRingSize;
  }
  std::vector<dl::Frame> out;
  dl::Deframer d;
  d.feed(bytes.data(), bytes.size(), out);
  return out;
}

// A full frame from the datalogger to the camera.
inline std::vector<uint8_t> request(uint8_t hi_proto, uint8_t type, std::vector<uint8_t> body,
                                    uint8_t tran = 77, uint16_t dst = kOwn) {
  dl::Header h;
  h.dst_phy = dst;
  h.src_phy = kLogger;
  h.hi_proto = hi_proto;
  h.dst_node = dst;
  h.src_node = kLogger;
  h.msg_type = type;
  h.tran_nbr = tran;
  std::vector<uint8_t> b = dl::encode_header(h);
  b.insert(b.end(), body.begin(), body.end());
  return dl::wire(b);
}

// Feeds one frame and dispatches it as the main loop's frame pass does (the closing sync of an
// earlier frame and this one's opening sync first give an empty frame); the dispatch result, or
// -1 when no frame was accepted.
inline int deliver(const std::vector<uint8_t>& wire) {
  feed(wire);
  for (;;) {
    const uint32_t before = sn_frame.rx_ring[kPort].rd;
    if (sornet_rx_frame(kPort) == 0) return sornet_dispatch();
    if (sn_frame.rx_ring[kPort].rd == before) return -1;
  }
}

}  // namespace link_test
