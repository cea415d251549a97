// The link's own framing, borrowed for the configuration tool: payloads to signed, quoted wire
// bytes, and a byte stream back to the payloads of frames whose signature holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct sornet_link;

namespace orva_config {

// Wire bytes of one frame (sync, quoted payload and nullifier, sync); empty when it is too long.
std::vector<uint8_t> encode(std::span<const uint8_t> payload);

// Received bytes in, checked frames out (their payloads, the signature bytes left off), through a
// link state of its own: the frame layer's receive ring, sync search, unquoting and signature check.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  void feed(std::span<const uint8_t> bytes);
  std::optional<std::vector<uint8_t>> next();

 private:
  std::unique_ptr<sornet_link> link_;
};

}  // namespace orva_config
