// Frame layer: receive rings, sync search, unquoting, signature check, header decode, response
// matching; frame building, signing and quoting into the transmit ring. Fixed buffers only.
#include "link/SN_frame.h"

#include <cstdio>
#include <cstring>

#include "common/logger.h"
#include "link/sornet_state.h"

namespace {

constexpr const char* kModule = "SN_process";

uint32_t ring_next(uint32_t i) { return (i + 1) % kRingSize; }

// Byte i of the received frame, 0 past its end.
uint8_t at(const sornet_frame_t& f, size_t i) { return i < f.rx_len ? f.rx_frame[i] : 0; }

// Appends one byte's " %02x" to a hex dump line, logging the line once it passes 256 characters.
struct hex_line {
  const char* module;
  int line;
  char text[300];
  size_t n = 0;
  void add(uint8_t b) {
    n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, " %02x", b));
    if (n > 256) flush();
  }
  void flush() {
    if (n > 0) logger_printf(module, line, kLogLevelInfo, "%s\n", text);
    n = 0;
  }
};

}  // namespace

uint16_t sornet_sig_step(uint16_t sig, uint8_t b) {
  uint32_t lo = sig & 0xFF;
  uint32_t hi = sig >> 8;
  uint32_t t = lo << 1;
  if (t >= 0x100) t += 1;
  return static_cast<uint16_t>((lo << 8) | ((t + hi + b) & 0xFF));
}

uint16_t sornet_signature(std::span<const uint8_t> bytes, uint16_t seed) {
  uint16_t sig = seed;
  for (uint8_t b : bytes) sig = sornet_sig_step(sig, b);
  return sig;
}

std::array<uint8_t, 2> sornet_nullifier(uint16_t sig) {
  auto nul = [](uint16_t s) {
    uint32_t lo = s & 0xFF;
    uint32_t hi = s >> 8;
    uint32_t t = lo << 1;
    if (t >= 0x100) t += 1;
    return static_cast<uint8_t>((256 - ((t + hi) % 256)) % 256);
  };
  uint8_t msb = nul(sig);
  uint8_t lsb = nul(sornet_sig_step(sig, msb));
  return {msb, lsb};
}

size_t sornet_wire_size(std::span<const uint8_t> payload) {
  size_t n = 0;
  sornet_encode(payload, [&](uint8_t) { ++n; });
  return n;
}

size_t sornet_encode(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t n = sornet_wire_size(payload);
  if (n > out.size()) return 0;
  size_t k = 0;
  sornet_encode(payload, [&](uint8_t b) { out[k++] = b; });
  return n;
}

void sornet_log_hex(const char* module, int line, std::span<const uint8_t> bytes,
                    std::span<const uint8_t> more) {
  hex_line h{module, line, {}, 0};
  for (uint8_t b : bytes) h.add(b);
  for (uint8_t b : more) h.add(b);
  h.flush();
}

void sornet_rx_feed(sornet_link& link, int com_port, uint8_t byte) {
  if (com_port < 0 || com_port >= kSornetPorts) return;
  sornet_ring_t& r = link.frame.rx_ring[com_port];
  r.buf[r.wr] = byte;
  r.wr = ring_next(r.wr);
  if (r.wr == r.rd) r.rd = ring_next(r.rd);
}

int sornet_rx_frame(sornet_link& link, int com_port) {
  if (com_port < 0 || com_port >= kSornetPorts) return -1;
  sornet_frame_t& f = link.frame;
  sornet_ring_t& r = f.rx_ring[com_port];
  uint32_t i = r.rd;
  while (i != r.wr && r.buf[i] != kSync) i = ring_next(i);
  if (i == r.wr) return -1;
  r.rd = i;
  uint32_t j = ring_next(i);
  while (j != r.wr && r.buf[j] != kSync) j = ring_next(j);
  if (j == r.wr) return -1;
  r.rd = j;

  size_t n = 0;
  for (uint32_t k = ring_next(i); k != j; k = ring_next(k)) {
    uint8_t b = r.buf[k];
    if (b == kQuote) {
      k = ring_next(k);
      if (k == j) break;  // a quote byte with nothing after it inside the frame
      b = static_cast<uint8_t>(r.buf[k] - 0x20);
    }
    f.rx_frame[n++] = b;
  }
  f.rx_len = n;
  if (n < 6) return -1;
  if (sornet_signature({f.rx_frame.data(), n}) == 0) return 0;
  LOG_LINE(kModule, kLogLevelInfo, "Received invalid Sornet packet\n");
  sornet_log_hex(kModule, __LINE__, {f.rx_frame.data(), n});
  return -1;
}

std::span<const uint8_t> sornet_rx_payload(const sornet_link& link) {
  const sornet_frame_t& f = link.frame;
  size_t n = f.rx_len >= kSignatureSize ? f.rx_len - kSignatureSize : 0;
  return {f.rx_frame.data(), n};
}

void sornet_decode_header(sornet_link& link) {
  sornet_frame_t& f = link.frame;
  frame_header_t& h = f.frame_header;
  const size_t payload = sornet_rx_payload(link).size();
  const uint32_t b0 = at(f, 0);
  h.link_state = b0 >> 4;
  auto byte = [&](size_t k) -> uint32_t { return at(f, k); };
  auto phy = [&](size_t k) { return ((byte(k) & 0x0Fu) << 8) | byte(k + 1); };

  if (h.link_state == 15) {
    if (payload < kShortHeaderSize) {
      f.frame_kind = kFrameTruncated;
      return;
    }
    f.frame_kind = kFrameShort;
    f.short_header = {15, b0 & 0x0F, byte(1), byte(2)};
    return;
  }
  if (h.link_state == 9) {
    if (payload < 4) {
      f.frame_kind = kFrameTruncated;
      return;
    }
    f.frame_kind = kFrameLink;
    h.dst_phy = phy(0);
    h.expect_more = byte(2) >> 4;
    h.src_phy = phy(2);
    return;
  }
  if (h.link_state == 11) {
    f.frame_kind = kFrameClose;
    h.dst_phy = phy(0);
    return;
  }
  if (h.link_state == 8 && phy(0) == kBroadcastAddr) {
    if (payload < 8) {
      f.frame_kind = kFrameTruncated;
      return;
    }
    f.frame_kind = kFrameBroadcast;
    h.dst_phy = phy(0);
    h.expect_more = byte(2) >> 4;
    h.src_phy = phy(2);
    h.hi_proto = byte(4) >> 4;
    h.dst_node = phy(4);
    h.src_node = phy(6);
    return;
  }
  if (payload < kFullHeaderSize) {
    f.frame_kind = kFrameTruncated;
    return;
  }
  f.frame_kind = kFrameFull;
  h.dst_phy = phy(0);
  h.expect_more = byte(2) >> 6;
  h.priority = (byte(2) >> 4) & 0x3;
  h.src_phy = phy(2);
  h.hi_proto = byte(4) >> 4;
  h.dst_node = phy(4);
  h.hop_count = byte(6) >> 4;
  h.src_node = phy(6);
  h.msg_type = byte(8);
  h.tran_nbr = byte(9);
  // Body bytes past the payload read as 0, never as an earlier frame's bytes.
  for (size_t k = 0; k < f.body.size(); ++k) {
    f.body[k] = kFullHeaderSize + k < payload ? at(f, kFullHeaderSize + k) : 0;
  }
}

uint16_t sornet_match_response(sornet_link& link) {
  const frame_header_t& h = link.frame.frame_header;
  const frame_header_t& ref = link.frame.ref_header;
  bool dst_differs = false;
  if (h.dst_phy != ref.dst_phy) {
    LOG_LINE(kModule, kLogLevelInfo, "Invalid addr %i %i\n", static_cast<int>(h.dst_phy), static_cast<int>(ref.dst_phy));
    dst_differs = true;
  }
  if (h.src_phy != ref.src_phy) {
    LOG_LINE(kModule, kLogLevelInfo, "Invalid addr %i %i\n", static_cast<int>(h.src_phy), static_cast<int>(ref.src_phy));
    return kDispatchNothing;
  }
  if (h.tran_nbr != ref.tran_nbr) {
    LOG_LINE(kModule, kLogLevelInfo, "Invalid trans num %i %i\n", static_cast<int>(h.tran_nbr), static_cast<int>(ref.tran_nbr));
    return kDispatchNothing;
  }
  if (h.msg_type != ref.msg_type) {
    LOG_LINE(kModule, kLogLevelInfo, "Invalid msg type %i %i\n", static_cast<int>(h.msg_type), static_cast<int>(ref.msg_type));
    return kDispatchNothing;
  }
  if (dst_differs && link.ctl.waiting.load() == 0) return kDispatchNothing;
  return kDispatchResponse;
}

void sornet_tx_byte(sornet_link& link, uint8_t byte) {
  sornet_frame_t& f = link.frame;
  // Room is kept for the two nullifier bytes; a message that would not fit is refused whole at
  // finish rather than wrapped over its own start.
  if (f.tx_len >= kTxFrameSize - kSignatureSize) {
    f.tx_overflow = true;
    return;
  }
  f.tx_frame[f.tx_len++] = byte;
}

void sornet_tx_u16(sornet_link& link, uint16_t value) {
  sornet_tx_byte(link, static_cast<uint8_t>(value >> 8));
  sornet_tx_byte(link, static_cast<uint8_t>(value & 0xFF));
}

void sornet_tx_short_header(sornet_link& link, const short_header_t& s) {
  link.frame.tx_len = 0;
  link.frame.tx_overflow = false;
  sornet_tx_byte(link, static_cast<uint8_t>(0xF0 | (s.low_nibble & 0x0F)));
  sornet_tx_byte(link, static_cast<uint8_t>(s.msg_type));
  sornet_tx_byte(link, static_cast<uint8_t>(s.tran_nbr));
}

void sornet_tx_header(sornet_link& link, const frame_header_t& h) {
  sornet_frame_t& f = link.frame;
  f.tx_len = 0;
  f.tx_overflow = false;
  auto put = [&](uint32_t b) { sornet_tx_byte(link, static_cast<uint8_t>(b)); };
  put(((h.link_state & 0xF) << 4) | ((h.dst_phy >> 8) & 0xF));
  put(h.dst_phy & 0xFF);
  put(((h.expect_more & 0x3) << 6) | ((h.priority & 0x3) << 4) | ((h.src_phy >> 8) & 0xF));
  put(h.src_phy & 0xFF);
  put(((h.hi_proto & 0xF) << 4) | ((h.dst_node >> 8) & 0xF));
  put(h.dst_node & 0xFF);
  put((h.src_node >> 8) & 0xF);
  put(h.src_node & 0xFF);
  put(h.msg_type);
  put(h.tran_nbr);
}

uint32_t sornet_tx_queued(const sornet_link& link) {
  return (link.frame.tx_wr + kRingSize - link.frame.tx_rd) % kRingSize;
}

void sornet_tx_discard(sornet_link& link) { link.frame.tx_rd = link.frame.tx_wr; }

sornet_tx_result sornet_tx_finish(sornet_link& link) {
  sornet_frame_t& f = link.frame;
  if (f.tx_overflow) {
    LOG_LINE(kModule, kLogLevelError, "Outgoing Sornet packet too long, dropped\n");
    f.tx_len = 0;
    f.tx_overflow = false;
    return kTxTooLong;
  }
  const std::span<const uint8_t> payload{f.tx_frame.data(), f.tx_len};
  // A frame that does not fit beside what is queued would overwrite unsent bytes.
  if (sornet_wire_size(payload) > kRingSize - 1 - sornet_tx_queued(link)) {
    LOG_LINE(kModule, kLogLevelError, "Transmit ring full, Sornet packet dropped\n");
    return kTxRingFull;
  }
  uint8_t port = link.com_port.load();
  if (port >= kSornetPorts) port = 0;
  auto& ring = f.tx_ring[port];
  sornet_encode(payload, [&](uint8_t b) {
    ring[f.tx_wr] = b;
    f.tx_wr = ring_next(f.tx_wr);
  });
  link.ctl.send_pending.store(1);
  return kTxQueued;
}

uint8_t sornet_next_tran_nbr(sornet_link& link) {
  uint16_t& c = link.frame.tran_counter;
  c = static_cast<uint16_t>((c + 1) & 0xFF);
  return static_cast<uint8_t>(c);
}
