// Helpers of the link tests: frames made by the simulated datalogger's own encoder are fed through
// the camera's frame layer, and what the camera queued is read back the same way.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "datalogger.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/SORNET_Buffer.h"
#include "link/link_machine.h"
#include "link/sornet_state.h"

namespace link_test {

inline constexpr int kPort = 2;
inline constexpr uint16_t kOwn = 2;
inline constexpr uint16_t kLogger = 1;
inline constexpr uint16_t kSecurity = 0x1234;

// Peers that do nothing, so that no frame waits on IPC or real time.
inline constexpr sornet_peer_ops_t kInertPeers = {
    [] { return 0; }, [](int, int len) { return len; }, [] { return 0; }, [] {}, [] { return 0; }, [] {},
    [](unsigned) {}};

// Builds a fresh link in slot (the same storage each time, so references to it stay good) on
// port, with the test addressing and inert peers.
inline sornet_link& fresh_link(std::optional<sornet_link>& slot, int port = kPort) {
  sornet_link& link = slot.emplace();
  link.peer = kInertPeers;
  link.com_port.store(static_cast<uint8_t>(port));
  sornet_set_addressing(link, kOwn, kLogger, 0, 0, kSecurity);
  return link;
}

// A clock for the link's timers that the test moves by hand, or that moves step_per_poll at every
// poll of the loop (so a loop in another thread sees time pass at its own pace). It keeps when the
// response timer was armed.
struct manual_clock {
  std::atomic<int64_t> now_ms{0};
  std::array<std::atomic<int64_t>, kTimerCount> deadline_ms{};
  std::atomic<int64_t> step_per_poll{0};
  void attach(sornet_link& link) { link.timer_clock = {this, arm, left}; }
  void advance(int64_t ms) { now_ms.fetch_add(ms); }
  std::vector<int64_t> armed_at() {
    std::lock_guard lock(mutex);
    return armed;
  }
  static void arm(void* ctx, int timer, unsigned seconds) {
    auto* c = static_cast<manual_clock*>(ctx);
    const int64_t now = c->now_ms.load();
    c->deadline_ms[timer].store(now + int64_t{seconds} * 1000);
    if (timer != kResponseTimer) return;
    std::lock_guard lock(c->mutex);
    c->armed.push_back(now);
  }
  static int64_t left(void* ctx, int timer) {
    auto* c = static_cast<manual_clock*>(ctx);
    const int64_t now = c->now_ms.fetch_add(c->step_per_poll.load()) + c->step_per_poll.load();
    return std::max<int64_t>(0, c->deadline_ms[timer].load() - now);
  }

 private:
  std::mutex mutex;
  std::vector<int64_t> armed;
};

inline void feed(sornet_link& link, const std::vector<uint8_t>& wire) {
  for (uint8_t b : wire) sornet_rx_feed(link, kPort, b);
}

// Wire bytes queued in the port's transmit ring since the last call (the ring is drained).
inline std::vector<uint8_t> sent_bytes(sornet_link& link, int port = kPort) {
  std::vector<uint8_t> bytes;
  sornet_frame_t& f = link.frame;
  const auto& ring = f.tx_ring[port];
  while (f.tx_rd != f.tx_wr) {
    bytes.push_back(ring[f.tx_rd]);
    f.tx_rd = (f.tx_rd + 1) % kRingSize;
  }
  return bytes;
}

// Frames queued in the port's transmit ring since the last call (the ring is drained).
inline std::vector<dl::Frame> sent_frames(sornet_link& link, int port = kPort) {
  const std::vector<uint8_t> bytes = sent_bytes(link, port);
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

// Feeds one frame and takes it through the main loop's frame pass, turn by turn (the closing sync
// of an earlier frame and this one's opening sync first give an empty frame), leaving a reply
// queued; the dispatch result, or -1 when no frame was accepted.
inline int deliver(sornet_link& link, const std::vector<uint8_t>& wire) {
  feed(link, wire);
  for (;;) {
    const sornet_frame_turn t = sornet_frame_turn_once(link, kPort);
    if (t.result != kNoFrame) return t.result;
    if (!t.moved) return -1;
  }
}

}  // namespace link_test
