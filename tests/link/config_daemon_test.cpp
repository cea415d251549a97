// orva-config against sornet in the simulated camera, over the simulated serial cable: a committed
// node address survives sornet's own restart and a restart of system_server, and the camera then
// answers on the new address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/sysinfo.h"
#include "sim_env.h"

extern char** environ;

using namespace link_test;
using namespace std::chrono;

namespace {

constexpr uint16_t kSecurity = 0x2B67;

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Starts a daemon with --ready FIFO and waits for its line; its pid or -1.
pid_t start_ready(std::vector<std::string> args, const std::string& fifo) {
  ::unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  args.push_back("--ready");
  args.push_back(fifo);
  pid_t pid = spawn(args);
  pollfd p{fd, POLLIN, 0};
  const bool ready = pid > 0 && poll(&p, 1, 30000) == 1;
  ::close(fd);
  ::unlink(fifo.c_str());
  return ready ? pid : -1;
}

// The exit status of pid, or -1 when it has not ended within the timeout.
int wait_exit(pid_t pid, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  int status = 0;
  while (steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

struct ToolRun {
  int status;
  std::string out;
};

// The value column of setting id in a list or get output, "" when the setting is not listed.
std::string value_of(const std::string& out, unsigned id) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    unsigned n = 0;
    if (std::sscanf(line.c_str(), "%u", &n) == 1 && n == id) return line.substr(line.find_last_of(' ') + 1);
    at = end + 1;
  }
  return "";
}

ToolRun orva_config(const std::string& args) {
  const std::string cmd = "orva-config --port " + sim_root() + "/dev/ttyUSB0 --security " +
                          std::to_string(kSecurity) + " " + args + " 2>&1";
  ToolRun r{-1, {}};
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ConfigDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetsecuritycode), kSecurity));
    ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 2));
    ASSERT_TRUE(fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetaddr), 2));
    cable = start_ready({"orva-cable"}, sim_root() + "/run/cable.ready");
    ASSERT_GT(cable, 0);
  }
  void TearDown() override {
    for (pid_t p : {sornet, cable}) {
      if (p > 0 && kill(p, SIGTERM) == 0) waitpid(p, nullptr, 0);
    }
  }
  void start_sornet() {
    const size_t seen = read_file(sim_root() + "/var/log/messages").size();
    sornet = spawn({"sornet"});
    ASSERT_GT(sornet, 0);
    // Ready once this start has opened its port.
    const auto deadline = steady_clock::now() + seconds(30);
    while (read_file(sim_root() + "/var/log/messages").find("Opening sornet port 2", seen) == std::string::npos) {
      ASSERT_LT(steady_clock::now(), deadline) << "sornet did not open its port";
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  pid_t cable = -1;
  pid_t sornet = -1;
};

TEST_F(ConfigDaemonTest, CommittedAddressSurvivesRestartsAndIsAnswered) {
  start_sornet();
  ToolRun got = orva_config("get 4 1");
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_NE(got.out.find("SN_sornetaddr"), std::string::npos) << got.out;
  EXPECT_EQ(value_of(got.out, 4), "2") << got.out;
  EXPECT_EQ(value_of(got.out, 1), "2.4.1") << got.out;  // the firmware version file

  ToolRun set = orva_config("set 4=9 commit");
  ASSERT_EQ(set.status, 0) << set.out;
  EXPECT_NE(set.out.find("setting 4 (SN_sornetaddr): stored"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("committed"), std::string::npos) << set.out;
  // sornet ends itself after the committed change; the camera's start-up would start it again.
  EXPECT_EQ(wait_exit(sornet, seconds(20)), 0);
  sornet = -1;
  EXPECT_TRUE(wait_for_log("Sornet restarting..."));
  EXPECT_EQ(fram_get<uint16_t>(offsetof(sysinfo_t, SN_sornetaddr)), 9);

  // system_server restarted as well: it has only the FRAM file to go by.
  const std::string pidfile = sim_root() + "/run/system_server.pid";
  const pid_t old_server = static_cast<pid_t>(std::stol(read_file(pidfile)));
  ASSERT_EQ(kill(old_server, SIGTERM), 0);
  for (int i = 0; i < 500 && kill(old_server, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  const pid_t server = start_ready({"system_server"}, sim_root() + "/run/system_server.ready2");
  ASSERT_GT(server, 0);
  {
    FILE* f = std::fopen(pidfile.c_str(), "w");  // so the simulated camera stops it at the end
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%d\n", server);
    std::fclose(f);
  }

  start_sornet();
  ToolRun on_new = orva_config("--camera 9 get 4");
  EXPECT_EQ(on_new.status, 0) << on_new.out;
  EXPECT_EQ(value_of(on_new.out, 4), "9") << on_new.out;
  // Nothing answers from the old address any more.
  ToolRun on_old = orva_config("--camera 2 --timeout 1 get 4");
  EXPECT_EQ(on_old.status, 1) << on_old.out;
  EXPECT_NE(on_old.out.find("no answer from the camera at address 2"), std::string::npos) << on_old.out;
  ToolRun closed = orva_config("--camera 9 close");
  EXPECT_EQ(closed.status, 0) << closed.out;
}

TEST_F(ConfigDaemonTest, RefusalsAndWrongCodeFailTheTool) {
  start_sornet();
  // The whole table over several replies, each within its size rule.
  ToolRun list = orva_config("list");
  ASSERT_EQ(list.status, 0) << list.out;
  size_t rows = 0;
  for (size_t at = 0; (at = list.out.find('\n', at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 377u);
  EXPECT_EQ(value_of(list.out, 555), "0");
  EXPECT_EQ(value_of(list.out, 24), "192.168.10.1");  // an address as text
  ToolRun ro = orva_config("set 1=9.9.9 4=5");
  EXPECT_EQ(ro.status, 1) << ro.out;
  EXPECT_NE(ro.out.find("setting 1 (fw_version): refused: read-only setting"), std::string::npos) << ro.out;
  EXPECT_NE(ro.out.find("setting 4 (SN_sornetaddr): stored"), std::string::npos) << ro.out;
  ToolRun cancel = orva_config("cancel get 4");
  EXPECT_EQ(cancel.status, 0) << cancel.out;
  EXPECT_EQ(value_of(cancel.out, 4), "2") << cancel.out;  // the stored address again

  const std::string wrong = "orva-config --port " + sim_root() + "/dev/ttyUSB0 --security " +
                            std::to_string(kSecurity ^ 1) + " --timeout 1 get 4 2>&1";
  FILE* f = popen(wrong.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512];
  while (std::fread(buf, 1, sizeof buf, f) > 0) {
  }
  const int st = pclose(f);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  // Short frames carry no address; the port setting (3) comes back the same.
  ToolRun short_get = orva_config("--short get 3");
  EXPECT_EQ(short_get.status, 0) << short_get.out;
  EXPECT_EQ(value_of(short_get.out, 3), "2") << short_get.out;
  ToolRun closed = orva_config("close");
  EXPECT_EQ(closed.status, 0) << closed.out;
}

}  // namespace
