// sornet restarting itself because a transfer overran its time limit: the worker thread decides it
// while the main loop is busy resending, and the process must still end as a restart does (status 0,
// the log line, the RS-485 port closed) with nothing racing its exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sysinfo.h"
#include "sim_env.h"

extern char** environ;

using namespace link_test;
using namespace std::chrono;

namespace {

// Starts prog with the test's environment plus extra, its standard output or error (fd) into
// out_path; the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra, int fd,
            const std::string& out_path) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra.begin(), extra.end());
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv;
  for (auto& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, fd, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The wait status of pid once it ended, or -1 if it is still running at the deadline.
int wait_end(pid_t pid, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return status;
}

TEST(RestartTest, OverrunTransferRestartsTheWholeProcessCleanly) {
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 1));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs485baudrate), 0));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_commdelay), 0));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, clock_sync_after_transfer), 0));
  int slave = -1;
  const int master = make_serial_line("ttyS0", slave);
  ASSERT_GE(master, 0);
  const std::string err_path = sim_root() + "/run/sornet-restart.stderr";
  // A limit of 0 KiB x 1 + 2 s, which file-sends that are never answered overrun.
  const pid_t sornet = spawn({"sornet"}, {"ORVA_TEST_TRANSFER_BASE_S=2"}, STDERR_FILENO, err_path);
  ASSERT_GT(sornet, 0);

  dl::Options opt;
  opt.silence = 1000;
  dl::Datalogger logger(master, opt);
  ASSERT_TRUE(logger.handshake(seconds(10)));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) logger.pump(milliseconds(50));
  });

  const std::string file = sim_root() + "/overrun.jpg";
  std::ofstream(file) << std::string(600, 'x');
  const std::string out_path = sim_root() + "/run/request.out";
  const pid_t req = spawn({"system_server", "--request-transfer", file, "overrun.jpg", "--timeout", "60"}, {},
                          STDOUT_FILENO, out_path);
  ASSERT_GT(req, 0);
  waitpid(req, nullptr, 0);
  EXPECT_EQ(read_file(out_path).rfind("transfer status: 5 (", 0), 0u) << read_file(out_path);

  const int status = wait_end(sornet, seconds(30));
  stop = true;
  pump.join();
  if (status == -1) {
    kill(sornet, SIGKILL);
    waitpid(sornet, nullptr, 0);
  }
  ASSERT_NE(status, -1) << "sornet did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  const std::string err = read_file(err_path);
  EXPECT_TRUE(wait_for_log("Sornet restarting...") || err.find("Sornet restarting...") != std::string::npos);
  EXPECT_NE(read_file(sim_root() + "/var/www/sornet.log")
                .find("SORNET: Transfer failed - File transfer didn't complete within 2d seconds"),
            std::string::npos);
  EXPECT_EQ(read_file(sim_root() + "/sim/open-at-exit").find("sornet["), std::string::npos);
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  ::close(master);
  ::close(slave);
}

}  // namespace
