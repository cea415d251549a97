// The configuration tool's framing through the link's frame layer, so the two can never disagree.
#include "link_wire.h"

#include "link/SN_frame.h"
#include "link/sornet_state.h"

namespace orva_config {

namespace {
constexpr int kPort = 2;
}

std::vector<uint8_t> encode(std::span<const uint8_t> payload) {
  std::vector<uint8_t> wire;
  if (payload.size() > kTxFrameSize - kSignatureSize) return wire;
  sornet_encode(payload, [&](uint8_t b) { wire.push_back(b); });
  return wire;
}

Decoder::Decoder() : link_(std::make_unique<sornet_link>()) {}
Decoder::~Decoder() = default;

void Decoder::feed(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) sornet_rx_feed(*link_, kPort, b);
}

std::optional<std::vector<uint8_t>> Decoder::next() {
  for (;;) {
    const uint32_t before = link_->frame.rx_ring[kPort].rd;
    if (sornet_rx_frame(*link_, kPort) == 0) {
      auto p = sornet_rx_payload(*link_);
      return std::vector<uint8_t>(p.begin(), p.end());
    }
    if (link_->frame.rx_ring[kPort].rd == before) return std::nullopt;
  }
}

}  // namespace orva_config
