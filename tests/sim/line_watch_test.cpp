// The line's rules as every node of the simulated bus keeps them: who may start when after what
// the line carried (the reply window, the turns, the random slot after a missed turn), and when
// the line counts as busy.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "datalogger.h"
#include "peers/bus/line_watch.h"

namespace {

using busline::Clock;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kLogger = 1;

Bytes frame(uint16_t from, uint16_t to, bool garble = false) {
  Bytes b = dl::encode_header(dl::message_header(from, to, 28));
  b.insert(b.end(), {1, 2, 3, 4});
  Bytes w = dl::wire(b);
  if (garble) w[w.size() / 2] ^= 0x40;
  return w;
}

struct Heard {
  uint16_t from, to;
  bool garbled = false;
};

class LineWatchTest : public ::testing::Test {
 protected:
  // Hears each frame 30 ms after the one before; the last ends at end_.
  void hear(const std::vector<Heard>& frames) {
    for (const Heard& f : frames) {
      end_ += std::chrono::milliseconds(30);
      const Bytes w = frame(f.from, f.to, f.garbled);
      watch_.heard(w.data(), w.size(), end_);
    }
  }
  const busline::Timing t_ = busline::timing(115200);
  busline::LineWatch watch_{t_};
  Clock::time_point end_ = Clock::time_point{} + std::chrono::seconds(100);
};

TEST_F(LineWatchTest, WhoStartsWhenAfterWhatTheLineCarried) {
  struct Case {
    const char* legend;
    std::vector<Heard> heard;
    std::optional<uint16_t> self;
    bool reply;
    Clock::duration at;  // after the end of the last frame heard
    unsigned rank, of;
  } cases[] = {
      {"a chunk to the datalogger: its acknowledgement goes at once", {{2, kLogger}}, kLogger, true, t_.turnaround, 0, 0},
      {"the same chunk: another camera keeps off for the reply window", {{3, kLogger}, {kLogger, 3}, {2, kLogger}}, 3,
       false, t_.reply_window, 0, 2},
      {"an earlier answer from the window's holder keeps the window", {{2, kLogger}, {kLogger, 5}}, kLogger, true,
       t_.turnaround, 0, 0},
      {"after an acknowledgement, turns by address after the last requester",
       {{3, kLogger}, {kLogger, 3}, {4, kLogger}, {kLogger, 4}, {2, kLogger}, {kLogger, 2}}, 4, false,
       t_.turnaround + t_.slot, 1, 3},
      {"the last requester's turn comes last",
       {{3, kLogger}, {kLogger, 3}, {4, kLogger}, {kLogger, 4}, {2, kLogger}, {kLogger, 2}}, 2, false,
       t_.turnaround + 2 * t_.slot, 2, 3},
      {"a round (back to the lowest address) opens with a slot for nodes not known",
       {{2, kLogger}, {kLogger, 2}, {3, kLogger}, {kLogger, 3}}, 2, false, t_.turnaround + t_.slot, 0, 2},
      {"a broadcast owes no reply window", {{2, kLogger}, {kLogger, 2}, {kLogger, busline::kBroadcast}}, 2,
       false, t_.turnaround, 0, 2},
      {"a garbled frame owes nothing", {{3, kLogger}, {kLogger, 3}, {2, kLogger}, {kLogger, 2}, {5, kLogger, true}}, 3,
       false, t_.turnaround, 0, 2},
      {"a node the others do not know yet: after every turn", {{2, kLogger}, {kLogger, 2}}, 3, false,
       t_.turnaround + 2 * t_.slot, 1, 1},
      {"no address yet: after every turn", {{2, kLogger}, {kLogger, 2}}, std::nullopt, false,
       t_.turnaround + 2 * t_.slot, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    busline::LineWatch w(t_);
    watch_ = w;
    end_ = Clock::time_point{} + std::chrono::seconds(100);
    hear(c.heard);
    const auto turn = watch_.turn(c.self);
    EXPECT_EQ(turn.reply, c.reply);
    EXPECT_EQ(turn.at - end_, c.at);
    if (!c.reply) {
      EXPECT_EQ(turn.rank, c.rank);
      EXPECT_EQ(turn.of, c.of);
    }
  }
}

TEST_F(LineWatchTest, TheLineIsBusyInsideAFrameAndBrieflyAfterNoise) {
  const Bytes w = frame(2, kLogger);
  struct Case {
    const char* legend;
    Bytes bytes;
    Clock::duration free_after;
  } cases[] = {
      {"a frame's closing sync: free after the turnaround", w, t_.turnaround},
      {"inside a frame: busy until it has been silent a while", Bytes(w.begin(), w.begin() + 6), t_.silence},
      {"noise between frames: free once quiet for a slot", {0x12, 0x34}, t_.slot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    busline::LineWatch watch(t_);
    watch.heard(c.bytes.data(), c.bytes.size(), end_);
    EXPECT_EQ(watch.busy_until() - end_, c.free_after);
    EXPECT_TRUE(watch.busy(end_ + c.free_after - std::chrono::microseconds(1)));
    EXPECT_FALSE(watch.busy(end_ + c.free_after));
  }
}

TEST_F(LineWatchTest, ALateFrameTakesItsTurnARoundLaterANodeNotKnownTheOpenSlotACollidedOneARandomSlot) {
  hear({{3, kLogger}, {kLogger, 3}, {4, kLogger}, {kLogger, 4}, {2, kLogger}, {kLogger, 2}});
  const auto turn = watch_.turn(3);
  ASSERT_TRUE(turn.known);
  ASSERT_EQ(turn.open, 0u);
  const Clock::duration round = t_.slot * turn.of;
  std::mt19937_64 rng(7);
  EXPECT_EQ(watch_.plan(turn, turn.at - t_.slot, false, 0, rng), turn.at);
  EXPECT_EQ(watch_.plan(turn, turn.at + t_.slot, false, 0, rng), turn.at + round);
  EXPECT_EQ(watch_.plan(turn, turn.at + round + t_.slot, false, 0, rng), turn.at + 2 * round);
  for (unsigned widen : {0u, 2u}) {
    SCOPED_TRACE(widen);
    const Clock::duration range = t_.slot * (2 * turn.of << widen);
    Clock::duration longest{};
    for (int i = 0; i < 400; ++i) {
      const auto at = watch_.plan(turn, turn.at, true, widen, rng) - turn.turns_end;
      ASSERT_GE(at, Clock::duration::zero());
      ASSERT_LT(at, range);
      longest = std::max(longest, at);
    }
    EXPECT_GE(longest, range / 2) << "the range is not used";
  }
  // Node 5, not known, as the round starts again after 4: the open slot, or a random slot after
  // every turn (always, when too late for the open one).
  hear({{4, kLogger}, {kLogger, 4}});
  const auto newcomer = watch_.turn(5);
  ASSERT_FALSE(newcomer.known);
  ASSERT_EQ(newcomer.open, 1u);
  // Several such nodes must not all take the one slot: each does with a chance, else a later round.
  int taken = 0;
  for (int i = 0; i < 200; ++i) {
    const auto at = watch_.plan(newcomer, newcomer.open_at, false, 0, rng);
    ASSERT_TRUE(at == newcomer.open_at || at >= newcomer.turns_end);
    taken += at == newcomer.open_at;
  }
  EXPECT_GT(taken, 60);
  EXPECT_LT(taken, 140);
  // One that has waited its bound takes the open slot for sure, however widened its chance, and
  // still keeps out of the known nodes' turns when too late for it.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(watch_.plan(newcomer, newcomer.open_at, true, 4, rng, true), newcomer.open_at);
    EXPECT_GE(watch_.plan(newcomer, newcomer.open_at + t_.slot, true, 4, rng, true), newcomer.turns_end);
  }
  for (int i = 0; i < 20; ++i) EXPECT_GE(watch_.plan(newcomer, newcomer.open_at + t_.slot, false, 0, rng), newcomer.turns_end);
  // Only the nodes that are not known wait for it: the known ones' turns come after it.
  EXPECT_EQ(watch_.turn(2).at, newcomer.open_at + t_.slot);
}

TEST_F(LineWatchTest, ItsOwnRequestCountsOnlyOnceAnswered) {
  hear({{2, kLogger}, {kLogger, 2}});
  end_ += std::chrono::milliseconds(30);
  watch_.sent(frame(3, kLogger), end_);
  EXPECT_GE(watch_.turn(2).at - end_, t_.reply_window);
  EXPECT_TRUE(watch_.turn(kLogger).reply);
  // Its frame may have been garbled on the line: the others do not know it yet.
  EXPECT_FALSE(watch_.turn(3).known);
  hear({{kLogger, 3}});
  const auto mine = watch_.turn(3), other = watch_.turn(2);
  ASSERT_TRUE(mine.known);
  EXPECT_EQ(other.rank, 0u);  // after 3 comes 2
  EXPECT_EQ(mine.rank, 1u);
  EXPECT_EQ(mine.of, 2u);
}

TEST_F(LineWatchTest, ItsOwnRequestIsAnsweredOrMissed) {
  using Reply = busline::LineWatch::Reply;
  using std::chrono::milliseconds;
  const Clock::duration window = t_.reply_window;
  struct Case {
    const char* legend;
    std::vector<Heard> before;  // heard before it sends
    Heard sent;
    std::vector<std::pair<Heard, Clock::duration>> after;  // heard, each ending this long after its frame
    Clock::duration asked;                                 // when it asks, after its frame
    Reply reply;
  } cases[] = {
      {"the reply: answered", {}, {3, kLogger}, {{{kLogger, 3}, milliseconds(2)}}, milliseconds(3), Reply::answered},
      {"nothing yet inside the window", {}, {3, kLogger}, {}, window - std::chrono::microseconds(1), Reply::awaited},
      {"nothing by the window's end: missed", {}, {3, kLogger}, {}, window, Reply::missed},
      {"the reply garbled: missed at once", {}, {3, kLogger}, {{{kLogger, 3, true}, milliseconds(2)}}, milliseconds(3),
       Reply::missed},
      {"another node's request first: missed", {}, {3, kLogger}, {{{2, kLogger}, milliseconds(4)}}, milliseconds(5),
       Reply::missed},
      {"the addressee answering another first: the window runs on from it", {}, {3, kLogger},
       {{{kLogger, 5}, milliseconds(10)}}, window + milliseconds(5), Reply::awaited},
      {"a late reply still counts", {}, {3, kLogger}, {{{kLogger, 3}, window + milliseconds(5)}},
       window + milliseconds(6), Reply::answered},
      {"a broadcast awaits nothing", {}, {3, busline::kBroadcast}, {}, window, Reply::none},
      {"its own answer to a request awaits nothing", {{kLogger, 3}}, {3, kLogger}, {}, window, Reply::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    watch_ = busline::LineWatch(t_);
    end_ = Clock::time_point{} + std::chrono::seconds(100);
    hear(c.before);
    const Clock::time_point sent = end_ + milliseconds(30);
    watch_.sent(frame(c.sent.from, c.sent.to), sent);
    for (const auto& [f, at] : c.after) {
      const Bytes w = frame(f.from, f.to, f.garbled);
      watch_.heard(w.data(), w.size(), sent + at);
    }
    EXPECT_EQ(watch_.reply(sent + c.asked), c.reply);
  }
}

}  // namespace
