// Frame layer: receive rings, sync search, unquoting, signature check, header decode, response
// matching; frame building, signing and quoting into the transmit ring. Fixed buffers only.
#include "link/SN_frame.h"

#include <cstdio>
#include <cstring>

#include "common/logger.h"
#include "link/sornet_state.h"

sornet_frame_t sn_frame;

namespace {

constexpr const char* kModule = "SN_process";

uint32_t ring_next(uint32_t i) { return (i + 1) % kRingSize; }

uint8_t at(size_t i) { return i < sn_frame.rx_len ? sn_frame.rx_frame[i] : 0; }

// A close frame during a file transfer: done after the last chunk, else start the file again,
// at most five times.
void close_frame_reaction() {
  if (sn_ctl.link_state.load() != kLinkFileTransfer) return;
  if (sn_ctl.transfer_code.load() == kTxCodeLastSent) {
    LOG_LINE(kModule, kLogLevelInfo, "File download completed\n");
    sn_ctl.transfer_code.store(kTxCodeDone);
    return;
  }
  if (sn_ctl.restart_count.load() < 5) {
    sn_ctl.restart_count.fetch_add(1);
    LOG_LINE(kModule, kLogLevelInfo, "File download restart\n");
    sn_ctl.transfer_code.store(kTxCodeStart);
  } else {
    LOG_LINE(kModule, kLogLevelInfo, "File download error\n");
    sn_ctl.transfer_code.store(kTxCodeError);
  }
}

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

void sornet_log_hex(const char* module, int line, std::span<const uint8_t> bytes) {
  char text[300];
  size_t n = 0;
  text[0] = '\0';
  for (uint8_t b : bytes) {
    n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, " %02x", b));
    if (n > 256) {
      logger_printf(module, line, kLogLevelInfo, "%s\n", text);
      n = 0;
      text[0] = '\0';
    }
  }
  if (n > 0) logger_printf(module, line, kLogLevelInfo, "%s\n", text);
}

void sornet_rx_feed(int com_port, uint8_t byte) {
  if (com_port < 0 || com_port >= 3) return;
  sornet_ring_t& r = sn_frame.rx_ring[com_port];
  r.buf[r.wr] = byte;
  r.wr = ring_next(r.wr);
  if (r.wr == r.rd) r.rd = ring_next(r.rd);
}

int sornet_rx_frame(int com_port) {
  if (com_port < 0 || com_port >= 3) return -1;
  sornet_ring_t& r = sn_frame.rx_ring[com_port];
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
    sn_frame.rx_frame[n++] = b;
  }
  sn_frame.rx_len = n;
  if (n < 6) return -1;
  if (sornet_signature({sn_frame.rx_frame.data(), n}) == 0) return 0;
  LOG_LINE(kModule, kLogLevelInfo, "Received invalid Sornet packet\n");
  sornet_log_hex(kModule, __LINE__, {sn_frame.rx_frame.data(), n});
  return -1;
}

std::span<const uint8_t> sornet_rx_payload() {
  size_t n = sn_frame.rx_len >= kSignatureSize ? sn_frame.rx_len - kSignatureSize : 0;
  return {sn_frame.rx_frame.data(), n};
}

void sornet_decode_header() {
  frame_header_t& h = sn_frame.frame_header;
  const size_t payload = sornet_rx_payload().size();
  const uint32_t b0 = at(0);
  h.link_state = b0 >> 4;
  auto phy = [](size_t k) { return ((at(k) & 0x0Fu) << 8) | at(k + 1); };

  if (h.link_state == 15) {
    if (payload < kShortHeaderSize) {
      sn_frame.frame_kind = kFrameTruncated;
      return;
    }
    sn_frame.frame_kind = kFrameShort;
    sn_frame.short_header = {15, b0 & 0x0F, at(1), at(2)};
    return;
  }
  if (h.link_state == 9) {
    if (payload < 4) {
      sn_frame.frame_kind = kFrameTruncated;
      return;
    }
    sn_frame.frame_kind = kFrameLink;
    h.dst_phy = phy(0);
    h.expect_more = at(2) >> 4;
    h.src_phy = phy(2);
    return;
  }
  if (h.link_state == 11) {
    sn_frame.frame_kind = kFrameClose;
    h.dst_phy = phy(0);
    close_frame_reaction();
    return;
  }
  if (h.link_state == 8 && phy(0) == kBroadcastAddr) {
    if (payload < 8) {
      sn_frame.frame_kind = kFrameTruncated;
      return;
    }
    sn_frame.frame_kind = kFrameBroadcast;
    h.dst_phy = phy(0);
    h.expect_more = at(2) >> 4;
    h.src_phy = phy(2);
    h.hi_proto = at(4) >> 4;
    h.dst_node = phy(4);
    h.src_node = phy(6);
    return;
  }
  if (payload < kFullHeaderSize) {
    sn_frame.frame_kind = kFrameTruncated;
    return;
  }
  sn_frame.frame_kind = kFrameFull;
  h.dst_phy = phy(0);
  h.expect_more = at(2) >> 6;
  h.priority = (at(2) >> 4) & 0x3;
  h.src_phy = phy(2);
  h.hi_proto = at(4) >> 4;
  h.dst_node = phy(4);
  h.hop_count = at(6) >> 4;
  h.src_node = phy(6);
  h.msg_type = at(8);
  h.tran_nbr = at(9);
  // Body bytes past the payload read as 0, never as an earlier frame's bytes.
  for (size_t k = 0; k < sn_frame.body.size(); ++k) {
    sn_frame.body[k] = kFullHeaderSize + k < payload ? at(kFullHeaderSize + k) : 0;
  }
}

uint16_t sornet_match_response() {
  const frame_header_t& h = sn_frame.frame_header;
  const frame_header_t& ref = sn_frame.ref_header;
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
  if (dst_differs && sn_ctl.waiting.load() == 0) return kDispatchNothing;
  return kDispatchResponse;
}

void sornet_tx_byte(uint8_t byte) {
  // Room is kept for the two nullifier bytes; a message that would not fit is refused whole at
  // finish rather than wrapped over its own start.
  if (sn_frame.tx_len >= kTxFrameSize - kSignatureSize) {
    sn_frame.tx_overflow = true;
    return;
  }
  sn_frame.tx_frame[sn_frame.tx_len++] = byte;
}

void sornet_tx_u16(uint16_t value) {
  sornet_tx_byte(static_cast<uint8_t>(value >> 8));
  sornet_tx_byte(static_cast<uint8_t>(value & 0xFF));
}

void sornet_tx_header() {
  sn_frame.tx_len = 0;
  sn_frame.tx_overflow = false;
  if (sn_frame.frame_kind == kFrameShort) {
    const short_header_t& s = sn_frame.short_header;
    sornet_tx_byte(static_cast<uint8_t>(0xF0 | (s.low_nibble & 0x0F)));
    sornet_tx_byte(static_cast<uint8_t>(s.msg_type));
    sornet_tx_byte(static_cast<uint8_t>(s.tran_nbr));
    return;
  }
  const frame_header_t& h = sn_frame.tx_header;
  sornet_tx_byte(static_cast<uint8_t>(((h.link_state & 0xF) << 4) | ((h.dst_phy >> 8) & 0xF)));
  sornet_tx_byte(static_cast<uint8_t>(h.dst_phy & 0xFF));
  sornet_tx_byte(static_cast<uint8_t>(((h.expect_more & 0x3) << 6) |
                                      ((sn_frame.frame_header.priority & 0x3) << 4) |
                                      ((h.src_phy >> 8) & 0xF)));
  sornet_tx_byte(static_cast<uint8_t>(h.src_phy & 0xFF));
  sornet_tx_byte(static_cast<uint8_t>(((h.hi_proto & 0xF) << 4) | ((h.dst_node >> 8) & 0xF)));
  sornet_tx_byte(static_cast<uint8_t>(h.dst_node & 0xFF));
  sornet_tx_byte(static_cast<uint8_t>((h.src_node >> 8) & 0xF));
  sornet_tx_byte(static_cast<uint8_t>(h.src_node & 0xFF));
  sornet_tx_byte(static_cast<uint8_t>(h.msg_type));
  sornet_tx_byte(static_cast<uint8_t>(h.tran_nbr));
}

uint32_t sornet_tx_queued() { return (sn_frame.tx_wr + kRingSize - sn_frame.tx_rd) % kRingSize; }

void sornet_tx_discard() { sn_frame.tx_rd = sn_frame.tx_wr; }

void sornet_tx_finish() {
  if (sn_frame.tx_overflow) {
    LOG_LINE(kModule, kLogLevelError, "Outgoing Sornet packet too long, dropped\n");
    sn_frame.tx_len = 0;
    sn_frame.tx_overflow = false;
    return;
  }
  auto nul = sornet_nullifier(sornet_signature({sn_frame.tx_frame.data(), sn_frame.tx_len}));
  sn_frame.tx_frame[sn_frame.tx_len++] = nul[0];
  sn_frame.tx_frame[sn_frame.tx_len++] = nul[1];

  size_t wire = 2;
  for (size_t k = 0; k < sn_frame.tx_len; ++k) {
    uint8_t b = sn_frame.tx_frame[k];
    wire += (b == kSync || b == kQuote) ? 2 : 1;
  }
  // A frame that does not fit beside what is queued would overwrite unsent bytes.
  if (wire > kRingSize - 1 - sornet_tx_queued()) {
    LOG_LINE(kModule, kLogLevelError, "Transmit ring full, Sornet packet dropped\n");
    return;
  }
  uint8_t port = sn_com_port.load();
  if (port >= 3) port = 0;
  auto& ring = sn_frame.tx_ring[port];
  auto put = [&](uint8_t b) {
    ring[sn_frame.tx_wr] = b;
    sn_frame.tx_wr = (sn_frame.tx_wr + 1) % kRingSize;
  };
  put(kSync);
  for (size_t k = 0; k < sn_frame.tx_len; ++k) {
    uint8_t b = sn_frame.tx_frame[k];
    if (b == kSync || b == kQuote) {
      put(kQuote);
      put(static_cast<uint8_t>(b + 0x20));
    } else {
      put(b);
    }
  }
  put(kSync);
  sn_ctl.send_pending.store(1);
}

uint8_t sornet_next_tran_nbr() {
  sn_frame.tran_counter = static_cast<uint16_t>((sn_frame.tran_counter + 1) & 0xFF);
  return static_cast<uint8_t>(sn_frame.tran_counter);
}
