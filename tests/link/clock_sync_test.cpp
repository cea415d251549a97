// The clock synchronisation over a real pty, with sornet's main loop running in this process and
// this thread playing the transfer worker (it starts the activity and watches the link words), as
// the worker will: an answered request sets the camera clock through system_server; an unanswered
// one is sent 1 + 5 times, a response time-out apart, and then given up with transfer status 3.
// The response timer runs on a clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "common/logger.h"
#include "common/sornet_msg_drv.h"
#include "common/sys_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_process.h"
#include "link/SN_transfer.h"
#include "link/SORNET_Buffer.h"
#include "link/sornet_state.h"
#include "link/sornet_worker.h"
#include "link_test_util.h"
#include "sim_env.h"

using namespace link_test;
using namespace std::chrono;

namespace {

int g_master = -1;
int g_slave = -1;
std::atomic<bool> g_stop{false};
std::thread g_loop;
sornet_link g_link;
manual_clock g_clock;

class ClockSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The smallest comm delay keeps the six time-outs short.
    ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_commdelay), 0));
    ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 2));
    g_master = make_serial_line("ttyS1", g_slave);
    ASSERT_GE(g_master, 0);
    logger_init("sornet");
    ASSERT_GE(sornet_msg_init(kSornetMsgKey, kClientSornet), 0);
    ASSERT_GE(sys_msg_init(kSysMsgKey, kClientSornet), 0);
    g_link.sysinfo = sornet_msg_get_sysinfo();
    g_link.sys_sysinfo = sys_msg_get_sysinfo();
    g_link.sysinfo_local = sornet_msg_get_sysinfo_local();
    settings_reload();
    sornet_open_port(g_link);
    ASSERT_TRUE(g_link.port_fd[2].is_open());
    // Time-outs on a clock of the test's own, so that six of them take no real 3 s each.
    g_clock.attach(g_link);
    sornet_timer_start(g_link, 0);
    g_loop = std::thread([] { sornet_main_loop(g_link, &g_stop); });
  }
  static void TearDownTestSuite() {
    g_stop = true;
    if (g_loop.joinable()) g_loop.join();
  }
  void SetUp() override {
    ASSERT_EQ(sornet_wait_idle(g_link, 10), 1);
    g_link.ctl.transfer_status.store(kTxStatusNone);
  }
};

TEST_F(ClockSyncTest, AnsweredRequestSetsTheCameraClock) {
  dl::Options opt;
  opt.clock_offset = 3 * 86400 + 1234;  // the datalogger's clock is well apart from the host's
  dl::Datalogger logger(g_master, opt);
  uint32_t answered = 0;
  logger.on_event = [&](const std::string& e) {
    if (e.rfind("tx clock-response seconds=", 0) == 0) answered = static_cast<uint32_t>(std::stoul(e.substr(26)));
  };
  const std::string clock_file = root() + "/var/clock";
  ::unlink(clock_file.c_str());

  sornet_start_activity(g_link, 53);
  auto req = logger.wait_for([](const dl::Frame& f) { return f.header().msg_type == 23; }, seconds(10));
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->signature_ok);
  ASSERT_NE(answered, 0u);

  ASSERT_EQ(sornet_wait_idle(g_link, 10), 1);
  EXPECT_EQ(g_link.ctl.link_state.load(), kLinkIdle);
  EXPECT_EQ(g_link.ctl.waiting.load(), 0u);
  // system_server records the clock it was asked to set.
  const auto deadline = steady_clock::now() + seconds(10);
  while (read_file(clock_file).empty() && steady_clock::now() < deadline) logger.pump(milliseconds(20));
  time_t t = static_cast<time_t>(answered) + kSecondsFrom1970To1990;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char expect[32];
  std::strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S\n", &tm);
  EXPECT_EQ(read_file(clock_file), expect);
  EXPECT_EQ(g_link.ctl.transfer_status.load(), kTxStatusNone);
}

TEST_F(ClockSyncTest, UnansweredRequestIsSentSixTimesThenGivenUp) {
  dl::Options opt;
  opt.answer_clock = false;
  dl::Datalogger logger(g_master, opt);
  std::vector<uint8_t> trans;
  // The loop's clock moves half a second at each of its polls.
  const size_t arms_before = g_clock.armed_at().size();
  g_clock.step_per_poll.store(500);

  sornet_start_activity(g_link, 53);
  const auto deadline = steady_clock::now() + seconds(40);
  while (g_link.ctl.transfer_status.load() != kTxStatusFailed && steady_clock::now() < deadline) {
    for (const dl::Frame& f : logger.pump(milliseconds(50))) {
      if (f.header().msg_type == 23) trans.push_back(f.header().tran_nbr);
    }
  }
  ASSERT_EQ(g_link.ctl.transfer_status.load(), kTxStatusFailed);
  // Nothing more goes out once it was given up.
  for (const dl::Frame& f : logger.pump(milliseconds(500))) EXPECT_NE(f.header().msg_type, 23);
  g_clock.step_per_poll.store(0);

  ASSERT_EQ(trans.size(), 6u);
  for (size_t i = 1; i < trans.size(); ++i) EXPECT_NE(trans[i], trans[i - 1]) << "each request is built anew";
  // The timer is armed at each send and again at each resend: send, resend, send, ..., send.
  const std::vector<int64_t> all = g_clock.armed_at();
  const std::vector<int64_t> arms(all.begin() + static_cast<long>(arms_before), all.end());
  ASSERT_EQ(arms.size(), 11u);
  for (size_t i = 0; i + 1 < arms.size(); i += 2) {
    // comm delay 0 + 3 s, polled in whole seconds: the time-out reads as run out in its last second.
    EXPECT_GE(arms[i + 1] - arms[i], 2000) << "send " << i / 2 + 1 << " resent early";
    EXPECT_LE(arms[i + 1] - arms[i], 3000) << "send " << i / 2 + 1 << " resent late";
  }
  EXPECT_EQ(g_link.ctl.link_state.load(), kLinkIdle);
  EXPECT_EQ(g_link.ctl.transfer_code.load(), 0);
  EXPECT_TRUE(wait_for_log("File transfer timed out"));
  EXPECT_TRUE(wait_for_log("**Resending a Packet"));
}

}  // namespace
