// Frame layer: byte stream to checked, unquoted frames with a decoded header, and outgoing
// messages to signed, quoted frames in the transmit ring. Pure over the link state it is handed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t kRingSize = 2048;
inline constexpr size_t kRxFrameSize = 4096;
inline constexpr size_t kTxFrameSize = 2048;
inline constexpr uint8_t kSync = 0xBD;
inline constexpr uint8_t kQuote = 0xBC;
inline constexpr uint16_t kSignatureSeed = 0xAAAA;
inline constexpr uint32_t kBroadcastAddr = 0xFFF;
inline constexpr size_t kFullHeaderSize = 10;
inline constexpr size_t kShortHeaderSize = 3;
inline constexpr size_t kSignatureSize = 2;

// Frame kinds.
inline constexpr uint32_t kFrameShort = 0;
inline constexpr uint32_t kFrameFull = 1;
inline constexpr uint32_t kFrameLink = 2;
inline constexpr uint32_t kFrameBroadcast = 3;
inline constexpr uint32_t kFrameClose = 4;
// A frame too short to hold the header its link state calls for; never dispatched.
inline constexpr uint32_t kFrameTruncated = 0xFF;

struct sornet_ring_t {
  std::array<uint8_t, kRingSize> buf{};
  uint32_t wr{};
  uint32_t rd{};
};

struct frame_header_t {
  uint32_t link_state{};
  uint32_t dst_phy{};
  uint32_t expect_more{};
  uint32_t priority{};
  uint32_t src_phy{};
  uint32_t hi_proto{};
  uint32_t dst_node{};
  uint32_t hop_count{};
  uint32_t src_node{};
  uint32_t msg_type{};
  uint32_t tran_nbr{};
};

struct short_header_t {
  uint32_t link_state{};  // 15
  uint32_t low_nibble{};
  uint32_t msg_type{};
  uint32_t tran_nbr{};
};

struct sornet_frame_t {
  // Receive side.
  sornet_ring_t rx_ring[3]{};
  std::array<uint8_t, kRxFrameSize> rx_frame{};
  size_t rx_len{};  // unquoted bytes, the two signature bytes included
  frame_header_t frame_header{};
  short_header_t short_header{};  // of the last short frame, and the short reply's header
  std::array<uint8_t, 10> body{};  // frame bytes 10-19, zero past the frame's end
  uint32_t frame_kind{};
  // Transmit side.
  frame_header_t ref_header{};
  std::array<uint8_t, kTxFrameSize> tx_frame{};
  size_t tx_len{};
  bool tx_overflow{};
  std::array<uint8_t, kRingSize> tx_ring[3]{};
  uint32_t tx_wr{};
  uint32_t tx_rd{};
  uint16_t tran_counter = 9;  // the first request carries 10
};

struct sornet_link;

// One signature step and the signature of a run of bytes.
uint16_t sornet_sig_step(uint16_t sig, uint8_t b);
uint16_t sornet_signature(std::span<const uint8_t> bytes, uint16_t seed = kSignatureSeed);
// The two bytes (msb, lsb) that bring a running signature to 0.
std::array<uint8_t, 2> sornet_nullifier(uint16_t sig);

// The wire form of a payload: sync, the payload and its nullifier with every sync and quote byte
// quoted, sync. put(byte) takes the wire bytes in order. The link's one encoder: the transmit ring,
// the fuzz target and the tests all go through it.
template <typename Put>
void sornet_encode(std::span<const uint8_t> payload, Put&& put) {
  const std::array<uint8_t, 2> nul = sornet_nullifier(sornet_signature(payload));
  auto quoted = [&](uint8_t b) {
    if (b == kSync || b == kQuote) {
      put(kQuote);
      put(static_cast<uint8_t>(b + 0x20));
    } else {
      put(b);
    }
  };
  put(kSync);
  for (uint8_t b : payload) quoted(b);
  quoted(nul[0]);
  quoted(nul[1]);
  put(kSync);
}
// Bytes the wire form of payload takes.
size_t sornet_wire_size(std::span<const uint8_t> payload);
// The wire form into out: its size, or 0 when it does not fit (out is left untouched then).
size_t sornet_encode(std::span<const uint8_t> payload, std::span<uint8_t> out);

// Receive side.
void sornet_rx_feed(sornet_link& link, int com_port, uint8_t byte);
int sornet_rx_frame(sornet_link& link, int com_port);
void sornet_decode_header(sornet_link& link);
uint16_t sornet_match_response(sornet_link& link);
// The payload of the received frame (the signature bytes left off).
std::span<const uint8_t> sornet_rx_payload(const sornet_link& link);

// Transmit side.
void sornet_tx_byte(sornet_link& link, uint8_t byte);
void sornet_tx_u16(sornet_link& link, uint16_t value);  // big-endian
// Start an outgoing message (the outgoing length reset) with a header built from the argument
// alone: the full header h, its priority bits included, or the short header s.
void sornet_tx_header(sornet_link& link, const frame_header_t& h);
void sornet_tx_short_header(sornet_link& link, const short_header_t& s);
// What became of a message handed to sornet_tx_finish.
enum sornet_tx_result : int {
  kTxQueued = 0,
  kTxTooLong = -1,   // more bytes than the outgoing frame buffer holds
  kTxRingFull = -2,  // its wire form does not fit beside what is queued
};
sornet_tx_result sornet_tx_finish(sornet_link& link);
uint8_t sornet_next_tran_nbr(sornet_link& link);
// Bytes queued in the transmit ring; discard drops them all.
uint32_t sornet_tx_queued(const sornet_link& link);
void sornet_tx_discard(sornet_link& link);

// Logs bytes as " %02x" text lines of at most about 256 characters under module; the second run
// continues the first (the two halves of a wrapped ring).
void sornet_log_hex(const char* module, int line, std::span<const uint8_t> bytes,
                    std::span<const uint8_t> more = {});
