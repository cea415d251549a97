// orva-config against sornet in the simulated camera, over the simulated serial cable: a committed
// node address survives sornet's own restart and a restart of system_server, and the camera then
// answers on the new address.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/sysinfo.h"
#include "sim_env.h"

using namespace link_test;
using namespace std::chrono;

namespace {

constexpr uint16_t kSecurity = 0x2B67;
test_support::Child g_server;  // the system_server started in place of the launcher's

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

// orva-config on the cable's computer end, with the camera's security code; args split at spaces.
ToolRun orva_config(const std::string& args, uint16_t security = kSecurity) {
  std::vector<std::string> argv = {"orva-config", "--port", root() + "/dev/ttyUSB0", "--security",
                                   std::to_string(security)};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  const test_support::Finished run = test_support::run(argv, test_support::Spawn::merged());
  return {run.status, run.out};
}

class ConfigDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetsecuritycode), kSecurity));
    ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 2));
    ASSERT_TRUE(fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetaddr), 2));
    cable = test_support::Child::start_ready({"orva-cable"}, root() + "/run/cable.ready", test_support::Spawn::daemon());
    ASSERT_TRUE(cable.started()) << cable.error();
  }
  void start_sornet() {
    const std::streamoff seen = test_support::file_size(test_support::log_path());
    sornet = test_support::Child({"sornet"}, test_support::Spawn::daemon());
    ASSERT_TRUE(sornet.started()) << sornet.error();
    // Ready once this start has opened its port.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return read_file(test_support::log_path(), seen).find("Opening sornet port 2") != std::string::npos; },
        seconds(30)))
        << "sornet did not open its port";
  }
  void TearDown() override {
    // Stopped before the cable it talks through; SIGTERM ends it through its own exit path.
    if (!sornet.started()) return;
    EXPECT_EQ(sornet.stop(), 0);
    EXPECT_EQ(test_support::open_at_exit(sornet.pid()), "");
  }
  // sornet, declared last, is stopped first: before the cable it talks through.
  test_support::Child cable;
  test_support::Child sornet;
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
  EXPECT_EQ(sornet.wait(seconds(20)), 0);
  EXPECT_TRUE(wait_for_log("Sornet restarting..."));
  EXPECT_EQ(fram_get<uint16_t>(offsetof(sysinfo_t, SN_sornetaddr)), 9);

  // system_server restarted as well: it has only the FRAM file to go by.
  const std::string pidfile = root() + "/run/system_server.pid";
  const pid_t old_server = static_cast<pid_t>(std::stol(read_file(pidfile)));
  ASSERT_EQ(kill(old_server, SIGTERM), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return kill(old_server, 0) != 0; }));
  // The later tests talk to it too: it stays until the test program ends.
  g_server = test_support::Child::start_ready({"system_server"}, root() + "/run/system_server.ready2",
                                              test_support::Spawn::daemon());
  ASSERT_TRUE(g_server.started()) << g_server.error();
  ASSERT_TRUE(test_support::write_file(pidfile, std::to_string(g_server.pid()) + "\n"));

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

  ToolRun wrong = orva_config("--timeout 1 get 4", kSecurity ^ 1);
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  // Short frames carry no address; the port setting (3) comes back the same.
  ToolRun short_get = orva_config("--short get 3");
  EXPECT_EQ(short_get.status, 0) << short_get.out;
  EXPECT_EQ(value_of(short_get.out, 3), "2") << short_get.out;
  ToolRun closed = orva_config("close");
  EXPECT_EQ(closed.status, 0) << closed.out;
}

}  // namespace
