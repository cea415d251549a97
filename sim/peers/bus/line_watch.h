// What a node of the shared RS-485 line learns by listening, and so when it may start a frame. The
// simulated RS-485 driver and the simulated datalogger both follow it, as every node's firmware on
// one bus would follow the same rules.
//
// - A whole frame (both syncs, a good signature, addresses) that is not itself a reply leaves a
//   reply window to its addressee: the other nodes keep off the line for `reply_window` after its
//   end, so the answer (the datalogger's acknowledgement of a chunk) has the line first, and the
//   addressee answers at once. The window lasts until the addressee's frame back to that sender
//   (the reply); frames it sends others meanwhile (answers it still owed from before) keep it, so
//   a node that fell behind catches up inside its window. A broadcast owes no one a window. A node
//   tells from this whether its own request was answered, or missed (the window passed, or the
//   line carried something else first), and its driver sends a missed one again.
// - Otherwise the nodes take turns: each keeps the sources of the requests (frames that are not
//   replies) heard within `active_for` (longer than the protocol's resend, so a node whose frame
//   was lost keeps its place), ranks them by address after the node that made the last request,
//   and the node of rank r starts r slots after the line came free. Each active node thus has one
//   exchange per round, and nodes that heard the same frames never collide. A node whose frame was
//   not ready for its turn takes the same turn a round later.
// - A node the others do not know yet (no answered request of its own within `active_for`, or no
//   address) tries the slot left open at the start of each round (when the turns wrap round to the
//   lowest address), with a chance that halves with its failures, as does one whose frame
//   collided; once it has waited its bound (the driver's), for sure. One that finds no open slot
//   ahead waits until every turn has passed and then a random number of slots, the range growing
//   with the number of active nodes (and, at the caller's choice, with failures).
// - Inside a frame (an opening sync heard, its closing one not yet) the line is busy; a frame cut
//   off by a collision ends after `silence` without a byte. After a frame's closing sync the line
//   is free at once (after the turnaround); after noise (bytes outside a frame, framing errors) only
//   once it has been quiet for a slot, as bytes reach a node in bursts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace busline {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSync = 0xBD;
constexpr uint8_t kQuote = 0xBC;
constexpr uint16_t kBroadcast = 0xFFF;

// The link's running signature over unquoted frame bytes; a whole frame (with its two signature
// bytes) comes to 0.
inline uint16_t signature(const uint8_t* p, size_t n, uint16_t s = 0xAAAA) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned lo = s & 0xFF, hi = s >> 8;
    unsigned t = lo << 1;
    if (t >= 0x100) t += 1;
    s = static_cast<uint16_t>((lo << 8) | ((t + hi + p[i]) & 0xFF));
  }
  return s;
}

// Source and destination of a whole addressed frame (link state 15, a short frame, has none).
struct Addresses {
  uint16_t src, dst;
};
inline std::optional<Addresses> addresses(const std::vector<uint8_t>& unquoted) {
  if (unquoted.size() < 6 || (unquoted[0] >> 4) == 15) return std::nullopt;
  if (signature(unquoted.data(), unquoted.size()) != 0) return std::nullopt;
  // The link header: link state and destination, then source.
  return Addresses{static_cast<uint16_t>(((unquoted[2] & 0xF) << 8) | unquoted[3]),
                   static_cast<uint16_t>(((unquoted[0] & 0xF) << 8) | unquoted[1])};
}

// The unquoted bytes of one frame in wire form (sync, quoted bytes, sync).
inline std::vector<uint8_t> unquote(const std::vector<uint8_t>& wire) {
  std::vector<uint8_t> out;
  bool quoted = false;
  for (uint8_t b : wire) {
    if (b == kSync) continue;
    if (quoted) {
      out.push_back(static_cast<uint8_t>(b - 0x20));
      quoted = false;
    } else if (b == kQuote) {
      quoted = true;
    } else {
      out.push_back(b);
    }
  }
  return out;
}

struct Timing {
  Clock::duration turnaround;    // a node starts this long after the line came free, at the soonest
  Clock::duration reply_window;  // kept free for the addressee's reply
  Clock::duration slot;          // one turn: more than the time a node takes to sense another's start
  Clock::duration silence;       // a frame heard this long without a byte is over
  Clock::duration active_for = std::chrono::seconds(10);
};

// The rules at a line speed: the turnaround two byte times; the reply window 20 ms and ten byte
// times (the datalogger's turnaround on a loaded host, and sornet's 10 ms input loop when a camera
// is the addressee); a slot 2 ms and five byte times (the bus hands bytes on four at a time, and a
// node senses another's start only when they arrive: on a loaded host the next turn's node, one
// slot of 1.4 ms later, often had not); a frame over after 20 ms and ten byte times
// without a byte (no sender pauses inside a frame, but a loaded host may hold the simulated bus
// back for milliseconds).
inline Timing timing(long baud) {
  const std::chrono::microseconds byte(10 * 1000000L / baud);
  return Timing{2 * byte, std::chrono::milliseconds(20) + 10 * byte, std::chrono::milliseconds(2) + 5 * byte,
                std::chrono::milliseconds(20) + 10 * byte};
}

class LineWatch {
 public:
  explicit LineWatch(Timing t) : t_(t) {}

  // Bytes heard from the other nodes; `end` is when the last of them had crossed the line.
  void heard(const uint8_t* p, size_t n, Clock::time_point end) {
    if (n == 0) return;
    noise(end);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = p[i];
      if (b == kSync) {
        if (in_frame_ && !frame_.empty()) {
          closed(addresses(frame_), end, false);
          in_frame_ = false;
          closed_last_ = i + 1 == n;
        } else {
          in_frame_ = true;
          quoted_ = false;
          frame_.clear();
        }
        continue;
      }
      if (!in_frame_) continue;  // noise between frames
      if (frame_.size() >= kFrameMax) {
        in_frame_ = false;  // nobody's frame is that long: noise
        continue;
      }
      if (quoted_) {
        frame_.push_back(static_cast<uint8_t>(b - 0x20));
        quoted_ = false;
      } else if (b == kQuote) {
        quoted_ = true;
      } else {
        frame_.push_back(b);
      }
    }
  }

  // Line activity with no byte to show for it (a framing error) until `end`.
  void noise(Clock::time_point end) {
    last_heard_ = std::max(last_heard_, end);
    closed_last_ = false;
    ++changes_;
  }

  // This node's own frame (wire bytes) went out whole, its last byte off the line at `end`.
  void sent(const std::vector<uint8_t>& wire, Clock::time_point end) {
    noise(end);
    in_frame_ = false;
    closed_last_ = true;
    closed(addresses(unquote(wire)), end, true);
  }

  // This node's own transmission was cut short or garbled: the others heard noise until `end`.
  void spoiled(Clock::time_point end) {
    noise(end);
    owed_.reset();
    own_ = Reply::none;
  }

  // This node's latest request (a whole frame of its own that owes it a reply): its reply still
  // awaited, come in, or missed: the window passed without it (also when a late reply then
  // comes, it counts), or the line carried anything but an answer from the addressee first.
  enum class Reply { none, awaited, answered, missed };
  Reply reply(Clock::time_point now) const {
    if (own_ == Reply::awaited && now >= reply_due()) return Reply::missed;
    return own_;
  }
  // When an awaited reply counts as missed, if no byte comes.
  Clock::time_point reply_due() const { return std::max(busy_until(), last_heard_ + t_.reply_window); }

  // Changes with everything heard, so a plan made on what was known can be told stale.
  uint64_t changes() const { return changes_; }
  Clock::time_point last_heard() const { return last_heard_; }
  bool busy(Clock::time_point now) const { return now < busy_until(); }
  // When the line counts as free, if no byte comes.
  Clock::time_point busy_until() const {
    return last_heard_ + (in_frame_ ? t_.silence : closed_last_ ? t_.turnaround : t_.slot);
  }

  struct Turn {
    Clock::time_point at;         // when this node may start
    Clock::time_point turns_end;  // when every active node's turn has passed
    unsigned rank = 0, of = 0;    // its place among the active nodes (of == rank: none)
    bool reply = false;           // this node holds the reply window
    bool known = false;           // the others rank this node among the active ones
    Clock::time_point open_at;    // the slots left open for the nodes not known, if any
    unsigned open = 0;
  };
  // When `self` (its address; none while it has none) may start a frame.
  Turn turn(std::optional<uint16_t> self) const {
    const Clock::time_point free_from = busy_until();
    Turn r;
    if (owed_ && self && *self == owed_->dst) {
      r.at = r.turns_end = free_from;
      r.reply = true;
      return r;
    }
    const Clock::time_point base = owed_ ? std::max(free_from, last_heard_ + t_.reply_window) : free_from;
    std::vector<uint16_t> nodes;
    for (const auto& [node, at] : requests_) {
      if (at + t_.active_for >= last_heard_ && (!self || node != *self)) nodes.push_back(node);
    }
    if (self) {
      const auto mine = requests_.find(*self);
      r.known = mine != requests_.end() && mine->second + t_.active_for >= last_heard_;
      if (r.known) nodes.push_back(*self);
    }
    const uint16_t after = last_requester_.value_or(0);
    std::sort(nodes.begin(), nodes.end(), [after](uint16_t a, uint16_t b) {
      return ((a - after - 1) & 0xFFF) < ((b - after - 1) & 0xFFF);
    });
    r.of = static_cast<unsigned>(nodes.size());
    r.rank = r.of;
    if (r.known) r.rank = static_cast<unsigned>(std::find(nodes.begin(), nodes.end(), *self) - nodes.begin());
    // Each round (its first turn at an address below the last requester's) opens with slots for
    // the nodes not known, so a busy line does not shut them out.
    const bool round_starts = nodes.empty() || !last_requester_ || nodes.front() <= after;
    r.open = round_starts ? kOpenSlots : 0;
    r.open_at = base;
    const Clock::time_point turns = base + t_.slot * r.open;
    r.at = turns + t_.slot * r.rank;
    r.turns_end = turns + t_.slot * r.of;
    return r;
  }

  const Timing& timing() const { return t_; }

  // When to start, planned on what the line carried so far: in the reply window at once; a known
  // node in its turn (under half a slot late still counts), or the same turn a round later; a node
  // not known, or after a collision of its frame, in this round's open slot with a chance of one
  // in two, halved `widen` times (at most 4), so that several such nodes spread over the rounds;
  // failing that (or on a line that stays quiet) a random slot after every turn, in a range of 2n
  // slots (n the active nodes, at least 1) doubled `widen` times. A node `overdue` (it has waited
  // its bound) takes the open slot for sure: on a line that other nodes' turns keep full, the
  // chance alone can leave it waiting for many rounds.
  Clock::time_point plan(const Turn& t, Clock::time_point now, bool collided, unsigned widen,
                         std::mt19937_64& rng, bool overdue = false) const {
    if (t.reply) return t.at;
    const unsigned w = std::min(widen, 4u);
    if ((!t.known || collided) && t.open > 0 && now <= t.open_at + t_.slot / 2 &&
        (overdue || std::uniform_int_distribution<unsigned>(0, (2u << w) - 1)(rng) == 0)) {
      return t.open_at;
    }
    if (t.known && !collided) {
      const Clock::duration round = t_.slot * t.of;
      Clock::time_point at = t.at;
      if (now > at + t_.slot / 2) at += round * ((now - at - t_.slot / 2) / round + 1);
      return at;
    }
    std::uniform_int_distribution<unsigned> slots(0, (std::max(2u * t.of, 2u) << w) - 1);
    return std::max(now, t.turns_end) + t_.slot * slots(rng);
  }

 private:
  static constexpr size_t kFrameMax = 4096;
  static constexpr unsigned kOpenSlots = 1;

  struct Owed {
    uint16_t src, dst;  // the request's: its addressee owes its sender the reply
    bool own;           // this node's request
    Clock::time_point at;
  };

  // A node's own request counts (makes it known, and the last requester) only once answered: a
  // frame garbled on the line that its sender's echo did not show reached no one.
  // A frame of its own is a request awaiting its reply, or owes it none.
  void closed(std::optional<Addresses> a, Clock::time_point end, bool own) {
    if (!a) {
      drop_owed();  // garbled: whatever it was, no one answers it
    } else if (owed_ && a->src == owed_->dst) {
      if (a->dst == owed_->src) {  // the reply; else an earlier answer inside the window
        if (owed_->own) {
          request(owed_->src, owed_->at);
          own_ = Reply::answered;
        }
        owed_.reset();
      }
    } else {
      drop_owed();
      if (a->dst != kBroadcast) owed_ = Owed{a->src, a->dst, own, end};
      if (!own) request(a->src, end);
    }
    if (own) own_ = owed_ && owed_->own ? Reply::awaited : Reply::none;
  }
  void drop_owed() {
    if (owed_ && owed_->own) own_ = Reply::missed;
    owed_.reset();
  }
  void request(uint16_t src, Clock::time_point at) {
    requests_[src] = at;
    last_requester_ = src;
  }

  Timing t_;
  Clock::time_point last_heard_{};
  uint64_t changes_ = 0;
  bool in_frame_ = false, quoted_ = false;
  bool closed_last_ = false;  // the last thing heard was a frame's closing sync
  std::vector<uint8_t> frame_;
  std::optional<Owed> owed_;
  Reply own_ = Reply::none;
  std::map<uint16_t, Clock::time_point> requests_;  // source -> end of its latest request
  std::optional<uint16_t> last_requester_;
};

}  // namespace busline
