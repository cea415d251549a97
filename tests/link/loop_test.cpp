// One main-loop iteration at a time, with no serial port (Ethernet selected) and inert peers: the
// idle test gates the restart, and a response time-out discards what is still queued.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "link/SN_transfer.h"
#include "link/SORNET_Buffer.h"
#include "link_test_util.h"
#include "tests/support/sim_root.h"
#include "tests/support/reexec.h"

using namespace link_test;

namespace {

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ethernet: no serial port, nothing is ever sent.
    fresh_link(slot, 3);
    sornet_apply_link_config(L);
    sornet_set_addressing(L, kOwn, kLogger, 0, 0, kSecurity);
  }
  void queue_frame() {
    sornet_tx_header(L, {10, kLogger, 0, 0, kOwn, 0, kLogger, 0, kOwn, 9, 1});
    sornet_tx_finish(L);
  }
  // The link log file goes below a root of our own.
  test_support::ScratchRoot root{"var/www"};
  std::optional<sornet_link> slot;
  sornet_link& L = slot.emplace();
};

TEST_F(LoopTest, RestartWaitsUntilNothingIsQueuedOrAwaited) {
  sornet_timer_start(L, 60, kPeriodTimer);  // a run-out period would clear the link flags
  L.ctl.link_flags.store(kFlagRestartWhenIdle);
  queue_frame();  // stays queued: nothing is ever sent on Ethernet
  sornet_loop_once(L);
  EXPECT_EQ(L.ctl.idle.load(), 0u);
  sornet_tx_discard(L);
  L.ctl.send_pending.store(0);
  L.ctl.waiting.store(1);
  sornet_loop_once(L);
  EXPECT_EQ(L.ctl.idle.load(), 0u);
  L.ctl.waiting.store(0);
  ORVA_SKIP_WITHOUT_REEXEC();
  // POSIX timers do not survive fork(): the child re-runs the test from the start instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sornet_loop_once(L), ::testing::ExitedWithCode(0), "");
}

TEST_F(LoopTest, ResponseTimeoutDiscardsTheQueuedFrameAndCountsAResend) {
  L.ctl.waiting.store(1);
  sornet_timer_start(L, 1);  // less than one whole second left reads as run out
  queue_frame();
  sornet_loop_once(L);
  EXPECT_EQ(sornet_tx_queued(L), 0u);
  EXPECT_EQ(L.ctl.send_pending.load(), 0u);
  EXPECT_EQ(L.ctl.resend_count.load(), 1u);
  EXPECT_EQ(L.ctl.waiting.load(), 0u);  // outside a transfer the request is built anew when idle
  std::ifstream log(root / "var/www/sornet.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str(), "Wait for response timeout\n");
}

TEST_F(LoopTest, TimerPollReportsRunOutOnceThenLater) {
  // Armed for 1 s, it has less than one whole second left at once.
  sornet_timer_start(L, 5);
  EXPECT_EQ(sornet_timer_poll(L), 0);
  sornet_timer_start(L, 1);
  EXPECT_EQ(sornet_timer_poll(L), 1);
  EXPECT_EQ(sornet_timer_poll(L), 2);
  sornet_timer_start(L, 5);
  EXPECT_EQ(sornet_timer_poll(L), 0);  // re-armed: the latch is cleared
  sornet_timer_start(L, 1);
  EXPECT_EQ(sornet_timer_poll(L), 1);
}

// The datalogger asks the camera to wait while it prepares an answer: the response timer is
// stretched past the wait by a margin, so an answer that comes a little after the wait is not
// taken for a lost one. The line is a pty; time is a hand-driven clock, so no real second passes.
manual_clock* g_clock = nullptr;

TEST_F(LoopTest, PleaseWaitKeepsTheRequestAliveUntilTheAnswer) {
  std::string slave_path;
  int slave = -1;
  const int master = dl::open_pty(slave_path, slave);
  ASSERT_GE(master, 0);
  fresh_link(slot, kPort);
  L.port_fd[kPort] = DeviceFd(slave);
  manual_clock clock;
  clock.attach(L);
  g_clock = &clock;
  L.peer.sleep_ms = [](unsigned ms) { g_clock->advance(ms); };
  dl::Options opt;
  opt.answer_clock = false;
  dl::Datalogger logger(master, opt);

  // Steps the loop in 100 ms of clock time; the frames the datalogger received meanwhile.
  std::vector<dl::Frame> seen;
  uint32_t resends = 0;
  auto run_for = [&](int64_t ms) {
    for (int64_t t = 0; t < ms; t += 100) {
      sornet_loop_once(L);
      resends = std::max(resends, L.ctl.resend_count.load());
      clock.advance(100);
      for (dl::Frame& f : logger.pump(std::chrono::milliseconds(1))) seen.push_back(f);
    }
  };
  auto requests = [&] {
    return std::count_if(seen.begin(), seen.end(), [](const dl::Frame& f) { return f.header().msg_type == 23; });
  };

  sornet_start_activity(L, 53);
  run_for(200);
  ASSERT_EQ(requests(), 1);
  const dl::Header rq = seen.back().header();

  dl::Header h = dl::message_header(kLogger, kOwn, 161);
  logger.send(h, {1});  // please wait 1 s
  // The dispatcher sleeps through the wait; the answer comes half a second after it, 1.5 s after
  // the please-wait.
  run_for(500);
  h.msg_type = 151;
  h.tran_nbr = rq.tran_nbr;
  logger.send(h, {0, 0, 0, 0, 0});
  run_for(300);

  EXPECT_EQ(resends, 0u);
  EXPECT_EQ(requests(), 1) << "the request was sent again while the answer was on its way";
  EXPECT_EQ(L.ctl.waiting.load(), 0u);
  EXPECT_EQ(L.ctl.link_state.load(), kLinkIdle);
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusNone);
  g_clock = nullptr;
}

// Any node may ask for a please-wait of up to 255 s, with no security code: a stop (SIGTERM)
// during it is seen within a second, not when the wait ends.
std::atomic<bool>* g_stop_flag = nullptr;
unsigned g_waited = 0;

TEST_F(LoopTest, StopIsSeenWithinASecondOfAPleaseWait) {
  std::atomic<bool> stop{false};
  g_stop_flag = &stop;
  g_waited = 0;
  L.stop_signal.store(&stop);
  L.peer.sleep_ms = [](unsigned ms) {
    g_waited += ms;
    g_stop_flag->store(true);  // the signal comes during the first second
  };
  deliver(L, request(1, 161, {255}));
  EXPECT_LE(g_waited, 100u) << "ms slept after the stop came";
  g_stop_flag = nullptr;
}

}  // namespace
