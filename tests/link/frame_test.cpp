// Frame layer: signature, nullifier, quoting, sync search, header decode, matching, numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "link_test_util.h"

using namespace link_test;

namespace {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_link(slot); }
  std::vector<uint8_t> received() {
    return {L.frame.rx_frame.begin(), L.frame.rx_frame.begin() + static_cast<long>(L.frame.rx_len)};
  }
  std::optional<sornet_link> slot;
  sornet_link& L = slot.emplace();
};

TEST(Signature, WorkedValues) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(sornet_signature(abc), 0xCC5C);
  auto nul = sornet_nullifier(0xCC5C);
  EXPECT_EQ(nul[0], 0x7C);
  EXPECT_EQ(nul[1], 0xA4);
  const uint8_t signed_abc[] = {'a', 'b', 'c', 0x7C, 0xA4};
  EXPECT_EQ(sornet_signature(signed_abc), 0);
}

TEST(Signature, NullifierZeroesAnyRun) {
  // Runs that rotate a set top bit and wrap the low byte.
  for (std::string s : {std::string("\xff\x80\x01", 3), std::string(300, '\xbd'), std::string("x")}) {
    std::vector<uint8_t> b(s.begin(), s.end());
    auto nul = sornet_nullifier(sornet_signature(b));
    b.push_back(nul[0]);
    b.push_back(nul[1]);
    EXPECT_EQ(sornet_signature(b), 0) << s.size();
  }
}

TEST_F(FrameTest, ReceiveCases) {
  struct Case {
    const char* legend;
    std::vector<uint8_t> wire;
    int result;
    std::vector<uint8_t> bytes;  // unquoted content after the call
  };
  const uint8_t z = 0;
  std::vector<uint8_t> six{'a', 'b', 'c', 'd'};
  auto n6 = sornet_nullifier(sornet_signature(six));
  six.push_back(n6[0]);
  six.push_back(n6[1]);
  std::vector<uint8_t> six_wire{0xBD};
  six_wire.insert(six_wire.end(), six.begin(), six.end());
  six_wire.push_back(0xBD);
  std::vector<uint8_t> bad = six_wire;
  bad[2] ^= 0x40;
  const Case cases[] = {
      {"quoted sync decodes to one byte, too short to accept", {0xBD, 0xBC, 0xDD, 0xBD}, -1, {0xBD}},
      {"quoted quote byte", {0xBD, 0xBC, 0xDC, z, 0xBD}, -1, {0xBC, 0}},
      {"six bytes with a correct nullifier", six_wire, 0, six},
      {"noise before the frame is skipped", [&] { auto w = six_wire; w.insert(w.begin(), {1, 2, 3}); return w; }(), 0, six},
      {"wrong signature", bad, -1, [&] { auto b = six; b[1] ^= 0x40; return b; }()},
  };
  for (const Case& c : cases) {
    SetUp();
    feed(L, c.wire);
    EXPECT_EQ(sornet_rx_frame(L, kPort), c.result) << c.legend;
    EXPECT_EQ(received(), c.bytes) << c.legend;
  }
}

TEST_F(FrameTest, TwoSyncsInARowGiveAnEmptyFrameAndTheSecondOpensTheNext) {
  feed(L, {0xBD, 0xBD});
  EXPECT_EQ(sornet_rx_frame(L, kPort), -1);
  EXPECT_EQ(L.frame.rx_len, 0u);
  // The second sync byte is still there and opens the frame that follows.
  feed(L, request(0, 7, {}));
  EXPECT_EQ(sornet_rx_frame(L, kPort), -1);  // between the old second sync and the new opening one
  EXPECT_EQ(sornet_rx_frame(L, kPort), 0);
  EXPECT_EQ(L.frame.rx_len, kFullHeaderSize + 2);
}

TEST_F(FrameTest, BytesWithoutSyncWaitAndIncompleteFrameKeepsItsOpeningSync) {
  feed(L, {1, 2, 3});
  EXPECT_EQ(sornet_rx_frame(L, kPort), -1);
  EXPECT_EQ(L.frame.rx_ring[kPort].rd, 0u);  // nothing consumed
  std::vector<uint8_t> w = request(0, 7, {});
  feed(L, {w.begin(), w.end() - 1});
  EXPECT_EQ(sornet_rx_frame(L, kPort), -1);
  EXPECT_EQ(L.frame.rx_ring[kPort].buf[L.frame.rx_ring[kPort].rd], 0xBD);
  feed(L, {0xBD});
  EXPECT_EQ(sornet_rx_frame(L, kPort), 0);
}

TEST_F(FrameTest, RingOverflowDropsOldestBytes) {
  for (uint32_t i = 0; i < kRingSize + 10; ++i) sornet_rx_feed(L, kPort, static_cast<uint8_t>(i));
  const auto& r = L.frame.rx_ring[kPort];
  EXPECT_EQ((r.wr + kRingSize - r.rd) % kRingSize, kRingSize - 1);
  EXPECT_EQ(r.buf[r.rd], static_cast<uint8_t>(11));  // the oldest survivor
}

TEST_F(FrameTest, FrameLongerThanTheRingIsNeverAccepted) {
  std::vector<uint8_t> body(kRingSize, 0x11);
  feed(L, request(0, 7, body));
  EXPECT_EQ(sornet_rx_frame(L, kPort), -1);
  EXPECT_EQ(sornet_rx_frame(L, kPort), -1);
}

TEST_F(FrameTest, HeaderDecodeByKind) {
  struct Case {
    const char* legend;
    std::vector<uint8_t> bytes;  // frame bytes without signature
    uint32_t kind;
  };
  const Case cases[] = {
      {"short", {0xF3, 15, 42, 0x12}, kFrameShort},
      {"link", {0x90, 0x02, 0x00, 0x01}, kFrameLink},
      {"broadcast", {0x8F, 0xFF, 0x00, 0x01, 0x0F, 0xFF, 0x00, 0x01, 8, 1}, kFrameBroadcast},
      {"close", {0xB0, 0x02, 0x00, 0x00}, kFrameClose},
      {"state 8 to one address is a full frame", {0x80, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 8, 1}, kFrameFull},
      {"full", {0xA0, 0x02, 0x60, 0x01, 0x10, 0x02, 0x30, 0x01, 27, 9}, kFrameFull},
      {"full header cut short", {0xA0, 0x02, 0x60, 0x01}, kFrameTruncated},
  };
  for (const Case& c : cases) {
    SetUp();
    feed(L, dl::wire(c.bytes));
    ASSERT_EQ(sornet_rx_frame(L, kPort), 0) << c.legend;
    sornet_decode_header(L);
    EXPECT_EQ(L.frame.frame_kind, c.kind) << c.legend;
  }
  // The full frame's fields.
  SetUp();
  feed(L, dl::wire({0xA1, 0x23, 0x64, 0x56, 0x17, 0x89, 0x3A, 0xBC, 27, 9, 0xEE}));
  ASSERT_EQ(sornet_rx_frame(L, kPort), 0);
  sornet_decode_header(L);
  const frame_header_t& h = L.frame.frame_header;
  EXPECT_EQ(h.link_state, 10u);
  EXPECT_EQ(h.dst_phy, 0x123u);
  EXPECT_EQ(h.expect_more, 1u);
  EXPECT_EQ(h.priority, 2u);
  EXPECT_EQ(h.src_phy, 0x456u);
  EXPECT_EQ(h.hi_proto, 1u);
  EXPECT_EQ(h.dst_node, 0x789u);
  EXPECT_EQ(h.hop_count, 3u);
  EXPECT_EQ(h.src_node, 0xABCu);
  EXPECT_EQ(h.msg_type, 27u);
  EXPECT_EQ(h.tran_nbr, 9u);
  EXPECT_EQ(L.frame.body[0], 0xEE);
  EXPECT_EQ(L.frame.body[1], 0);  // past the frame's end, not a stale byte
}

TEST_F(FrameTest, TransmitQuotesSignsAndRoundTrips) {
  // Addresses and a body that need quoting; a short frame received last changes nothing here.
  L.frame.frame_kind = kFrameShort;
  sornet_tx_header(L, {10, 0xBD, 1, 2, 0xBC, 1, 0x0BD, 5, 0x0BC, 0xBD, 0xBC});
  sornet_tx_byte(L, 0xBD);
  sornet_tx_byte(L, 0xBC);
  sornet_tx_finish(L);
  EXPECT_EQ(L.ctl.send_pending.load(), 1u);
  // On the wire only the two sync bytes are 0xBD.
  std::vector<uint8_t> wire;
  for (uint32_t i = L.frame.tx_rd; i != L.frame.tx_wr; i = (i + 1) % kRingSize) wire.push_back(L.frame.tx_ring[kPort][i]);
  EXPECT_EQ(std::count(wire.begin(), wire.end(), 0xBD), 2);
  auto frames = sent_frames(L);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].signature_ok);
  dl::Header h = frames[0].header();
  EXPECT_EQ(h.dst_phy, 0xBD);
  EXPECT_EQ(h.src_phy, 0xBC);
  EXPECT_EQ(h.expect_more, 1);
  EXPECT_EQ(h.priority, 2);   // the header's own
  EXPECT_EQ(h.hop_count, 0);  // never sent other than 0
  EXPECT_EQ(h.msg_type, 0xBD);
  EXPECT_EQ(frames[0].body(), (std::vector<uint8_t>{0xBD, 0xBC}));
}

TEST_F(FrameTest, ShortReplyHeader) {
  sornet_tx_short_header(L, {15, 3, 0x8F, 42});
  EXPECT_EQ(L.frame.tx_len, 3u);
  EXPECT_EQ(L.frame.tx_frame[0], 0xF3);
  EXPECT_EQ(L.frame.tx_frame[1], 0x8F);
  EXPECT_EQ(L.frame.tx_frame[2], 42);
}

// The transmit path's two bounds, each at its exact edge: the outgoing frame buffer keeps room for
// the nullifier, and a frame's wire form must fit beside what is already queued in the ring.
TEST_F(FrameTest, TransmitBufferAndRingEdges) {
  // Header and filler need no quoting, so a message of n bytes takes n + 4 bytes on the wire.
  constexpr size_t kRingHolds = kRingSize - 1;
  constexpr size_t kLargestForRing = kRingHolds - 4;
  constexpr size_t kLargestForBuffer = kTxFrameSize - kSignatureSize;
  struct Case {
    const char* legend;
    size_t queued_before;  // a message of this size is queued first (0: none)
    size_t size;           // bytes of the message, header included
    sornet_tx_result result;
  };
  const Case cases[] = {
      {"largest message the empty ring holds", 0, kLargestForRing, kTxQueued},
      {"one byte more than the ring holds", 0, kLargestForRing + 1, kTxRingFull},
      {"the ring holds less beside a queued frame", 20, kLargestForRing - 23, kTxRingFull},
      {"and exactly the rest", 20, kLargestForRing - 24, kTxQueued},
      {"largest message the frame buffer holds, too long for the ring", 0, kLargestForBuffer, kTxRingFull},
      {"one byte more than the frame buffer holds", 0, kLargestForBuffer + 1, kTxTooLong},
  };
  auto build = [&](size_t n, uint8_t filler) {
    sornet_tx_header(L, {});
    while (L.frame.tx_len < n && !L.frame.tx_overflow) sornet_tx_byte(L, filler);
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.queued_before > 0) {
      build(c.queued_before, 0x11);
      ASSERT_EQ(sornet_tx_finish(L), kTxQueued) << c.legend;
    }
    const uint32_t queued = sornet_tx_queued(L);
    build(c.size, 0x55);
    const std::vector<uint8_t> message(L.frame.tx_frame.begin(), L.frame.tx_frame.begin() + static_cast<long>(L.frame.tx_len));
    if (c.result != kTxTooLong) {
      ASSERT_EQ(message.size(), c.size) << c.legend;
      ASSERT_EQ(sornet_wire_size(message), c.size + 4) << c.legend << ": filler or nullifier needs quoting";
    }
    L.ctl.send_pending.store(0);
    EXPECT_EQ(sornet_tx_finish(L), c.result) << c.legend;
    if (c.result == kTxQueued) {
      EXPECT_EQ(sornet_tx_queued(L), queued + c.size + 4) << c.legend;
      EXPECT_EQ(L.ctl.send_pending.load(), 1u) << c.legend;
      auto frames = sent_frames(L);
      ASSERT_FALSE(frames.empty()) << c.legend;
      EXPECT_TRUE(frames.back().signature_ok) << c.legend;
      EXPECT_EQ(std::vector<uint8_t>(frames.back().bytes.begin(), frames.back().bytes.end() - 2), message) << c.legend;
    } else {
      // Refused whole: nothing of it queued, nothing queued before it overwritten.
      EXPECT_EQ(sornet_tx_queued(L), queued) << c.legend;
      EXPECT_EQ(L.ctl.send_pending.load(), 0u) << c.legend;
    }
  }
}

TEST_F(FrameTest, TransactionNumbersRunFromTenAndWrap) {
  EXPECT_EQ(sornet_next_tran_nbr(L), 10);
  for (int n = 11; n <= 255; ++n) ASSERT_EQ(sornet_next_tran_nbr(L), n);
  EXPECT_EQ(sornet_next_tran_nbr(L), 0);
  EXPECT_EQ(sornet_next_tran_nbr(L), 1);
}

TEST_F(FrameTest, MatchResponse) {
  struct Case {
    const char* legend;
    frame_header_t rx;
    uint32_t waiting;
    uint16_t result;
  };
  const frame_header_t ref{10, 2, 0, 0, 1, 1, 2, 0, 1, 151, 33};
  auto with = [&](auto f) { frame_header_t h = ref; f(h); return h; };
  const Case cases[] = {
      {"all equal", ref, 0, kDispatchResponse},
      {"other src_phy", with([](auto& h) { h.src_phy = 5; }), 1, kDispatchNothing},
      {"other transaction", with([](auto& h) { h.tran_nbr = 34; }), 1, kDispatchNothing},
      {"other type", with([](auto& h) { h.msg_type = 150; }), 1, kDispatchNothing},
      {"other dst_phy while waiting", with([](auto& h) { h.dst_phy = 7; }), 1, kDispatchResponse},
      {"other dst_phy while not waiting", with([](auto& h) { h.dst_phy = 7; }), 0, kDispatchNothing},
  };
  for (const Case& c : cases) {
    L.frame.ref_header = ref;
    L.frame.frame_header = c.rx;
    L.ctl.waiting.store(c.waiting);
    EXPECT_EQ(sornet_match_response(L), c.result) << c.legend;
  }
}

}  // namespace
