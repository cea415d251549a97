// sornet restarting itself because a transfer overran its time limit: the worker thread decides it
// while the main loop is busy resending, and the process must still end as a restart does (status 0,
// the log line, the RS-485 port closed) with nothing racing its exit. And sornet stopped by SIGINT
// in the middle of a transfer: the worker leaves its wait, reports, and is joined before the exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sysinfo.h"
#include "sim_env.h"

using namespace link_test;
using namespace std::chrono;

namespace {

TEST(RestartTest, OverrunTransferRestartsTheWholeProcessCleanly) {
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 1));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs485baudrate), 0));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_commdelay), 0));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, clock_sync_after_transfer), 0));
  int slave = -1;
  const int master = make_serial_line("ttyS0", slave);
  ASSERT_GE(master, 0);
  const std::string err_path = root() + "/run/sornet-restart.stderr";
  // A limit of 0 KiB x 1 + 2 s, which file-sends that are never answered overrun.
  test_support::Spawn how = test_support::Spawn::daemon({"ORVA_TEST_TRANSFER_BASE_S=2"});
  how.err_file = err_path;
  test_support::Child sornet({"sornet"}, how);
  ASSERT_TRUE(sornet.started()) << sornet.error();

  dl::Options opt;
  opt.silence = 1000;
  dl::Datalogger logger(master, opt);
  ASSERT_TRUE(logger.handshake(seconds(10)));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) logger.pump(milliseconds(50));
  });

  const std::string file = root() + "/overrun.jpg";
  std::ofstream(file) << std::string(600, 'x');
  const test_support::Finished req = test_support::run(
      {"system_server", "--request-transfer", file, "overrun.jpg", "--timeout", "60"}, {}, seconds(70));
  EXPECT_EQ(req.out.rfind("transfer status: 5 (", 0), 0u) << req.out << req.err;

  const std::optional<int> status = sornet.wait(seconds(30));
  stop = true;
  pump.join();
  ASSERT_TRUE(status.has_value()) << "sornet did not end";
  EXPECT_EQ(*status, 0);

  const std::string err = read_file(err_path);
  EXPECT_TRUE(wait_for_log("Sornet restarting...") || err.find("Sornet restarting...") != std::string::npos);
  EXPECT_NE(read_file(root() + "/var/www/sornet.log")
                .find("SORNET: Transfer failed - File transfer didn't complete within 2d seconds"),
            std::string::npos);
  EXPECT_EQ(read_file(root() + "/sim/open-at-exit").find("sornet["), std::string::npos);
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  ::close(master);
  ::close(slave);
}

TEST(RestartTest, InterruptMidTransferEndsTheProcessCleanly) {
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 1));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_commdelay), 0));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, clock_sync_after_transfer), 0));
  int slave = -1;
  const int master = make_serial_line("ttyS0", slave);
  ASSERT_GE(master, 0);
  const std::string err_path = root() + "/run/sornet-interrupt.stderr";
  test_support::Spawn how = test_support::Spawn::daemon();
  how.err_file = err_path;
  test_support::Child sornet({"sornet"}, how);
  ASSERT_TRUE(sornet.started()) << sornet.error();

  dl::Options opt;
  opt.silence = 1000;  // the transfer never ends by itself
  dl::Datalogger logger(master, opt);
  std::atomic<int> sends{0};
  logger.on_event = [&](const std::string& e) { sends += e.rfind("rx file-send", 0) == 0; };
  ASSERT_TRUE(logger.handshake(seconds(10)));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) logger.pump(milliseconds(50));
  });

  const std::string file = root() + "/interrupted.jpg";
  std::ofstream(file) << std::string(6000, 'x');
  test_support::Child req({"system_server", "--request-transfer", file, "interrupted.jpg", "--timeout", "60"});
  ASSERT_TRUE(test_support::wait_until([&] { return sends.load() > 0; }, seconds(20)));
  ASSERT_EQ(kill(sornet.pid(), SIGINT), 0);
  const std::optional<int> status = sornet.wait(seconds(10));
  const test_support::Finished answer = req.finish(seconds(20));
  stop = true;
  pump.join();
  ASSERT_TRUE(status.has_value()) << "sornet did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(answer.out.rfind("transfer status: 5 (", 0), 0u) << answer.out << answer.err;
  EXPECT_EQ(test_support::open_at_exit(sornet.pid()), "");
  const std::string err = read_file(err_path);
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  ::close(master);
  ::close(slave);
}

}  // namespace
