// Wire bytes of one chunk's exchange on the line: the camera's file-send frame and the datalogger's
// acknowledgement, framed and quoted as the datalogger frames them. The benchmarks' line-time bounds
// add these up.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "datalogger.h"

namespace bench_line {

inline size_t exchange_bytes(uint16_t camera, uint16_t logger, std::string_view remote, uint32_t offset,
                             std::span<const uint8_t> data) {
  dl::Header h = dl::message_header(camera, logger, 28, 10);
  std::vector<uint8_t> out = dl::encode_header(h);
  out.insert(out.end(), {0, 0});
  if (offset == 0) out.insert(out.end(), remote.begin(), remote.end());
  out.insert(out.end(), {0, 0, static_cast<uint8_t>(data.size() < 256 ? 1 : 0)});
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(offset >> (8 * k)));
  out.insert(out.end(), data.begin(), data.end());
  std::swap(h.dst_phy, h.src_phy);
  std::swap(h.dst_node, h.src_node);
  h.msg_type = 156;
  std::vector<uint8_t> ack = dl::encode_header(h);
  ack.push_back(0);
  for (int k = 3; k >= 0; --k) ack.push_back(static_cast<uint8_t>(offset >> (8 * k)));
  return dl::wire(out).size() + dl::wire(ack).size();
}

}  // namespace bench_line
