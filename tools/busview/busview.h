// The simulated bus's record (orva-bus --record) read back, and drawn as an SVG picture.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace busview {

// What one transmission was, as far as its first bytes tell.
enum class Kind { file_send, file_ack, hello, broadcast, config, other, garbled };

struct Transmission {
  long long start_us = 0, end_us = 0;
  std::string node;
  bool collided = false;
  bool stopped = false;  // its node cut it short (a collision it detected)
  bool unseen = false;   // collided, but its node's echo never showed it
  Kind kind = Kind::other;  // garbled when it collided
  Kind sent = Kind::other;  // what its sender sent, collided or not
  uint16_t src_node = 0, dst_node = 0;
  uint8_t tran = 0;
  uint32_t offset = 0;  // file-send
  bool last_chunk = false;
};

struct Record {
  long baud = 0;
  std::vector<std::string> nodes;
  std::vector<Transmission> tx;
};

// Parses a record; nullopt when its first line is not the bus's.
std::optional<Record> parse(std::istream& in);

// One camera's transfer as the line saw it: from its first chunk at offset 0 to the last chunk's
// acknowledgement (or the last chunk, when that was never acknowledged cleanly).
struct Transfer {
  std::string node;
  long long start_us = 0, end_us = 0;
  bool ended = false;
};
std::vector<Transfer> transfers(const Record& r);

void draw_svg(const Record& r, std::ostream& out);

}  // namespace busview
