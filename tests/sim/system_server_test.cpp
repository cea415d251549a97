// The stand-in system_server through the real clients: profile, FRAM, link settings, clock,
// transfers, failure switches, restart and the log process.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/logger.h"
#include "common/shutdown_msg_drv.h"
#include "common/sornet_msg_drv.h"
#include "common/sys_msg_drv.h"
#include "sim/clock/camera_clock.h"
#include "sim/fram_layout.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

using test_support::root;

template <typename T>
T fram_value(size_t offset) {
  std::string fram = test_support::read_file(root() + sim::kFramFile);
  T v{};
  if (fram.size() >= offset + sizeof v) std::memcpy(&v, fram.data() + offset, sizeof v);
  return v;
}

class SystemServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(root().empty()) << "run inside sim/orva-sim --full";
    ASSERT_EQ(logger_init("sim_test"), 0);
    ASSERT_GE(sys_msg_init(kSysMsgKey, kClientSnapwright), 0);
    ASSERT_GE(sornet_msg_init(kSornetMsgKey, kClientSornet), 0);
    ASSERT_GE(shutdown_msg_init(kShutdownMsgKey, kClientSornet), 0);
  }
  void SetUp() override { test_support::set_faults(""); }
  void TearDown() override { test_support::set_faults(""); }
  static sysinfo_t* sysinfo() { return sys_msg_get_sysinfo(); }
  static sysinfo_local_t* local() { return sys_msg_get_sysinfo_local(); }
  static sysinfo_t* link() { return sornet_msg_get_sysinfo(); }
};

TEST_F(SystemServerTest, PublishesACameraProfile) {
  EXPECT_EQ(local()->serial_number, 1234);
  EXPECT_EQ(local()->sensor_mode, 1);
  EXPECT_FALSE(field_text(local()->model_text).empty());
  EXPECT_EQ(sysinfo()->web_port, 80);
  EXPECT_EQ(link()->SN_sornetport, 2);
  EXPECT_EQ(link()->SN_rs232baudrate, 0);
  EXPECT_FALSE(field_text(sysinfo()->image_settings[0].artist).empty());
  EXPECT_EQ(std::memcmp(sysinfo(), link(), kSysinfoSize), 0);
  uint16_t serial = 0;
  EXPECT_EQ(sys_read_serial_number(&serial), 0);
  EXPECT_EQ(serial, 1234);
}

TEST_F(SystemServerTest, WritesRequestedSysinfoBytesToFram) {
  sysinfo()->gps_latitude = -12.5;
  EXPECT_EQ(sys_write_fram(offsetof(sysinfo_t, gps_latitude), 8), 0);
  EXPECT_EQ(fram_value<double>(sim::kFramSettingsOffset + offsetof(sysinfo_t, gps_latitude)), -12.5);
  // A range past the end of sysinfo is refused.
  EXPECT_EQ(sys_write_fram(kSysinfoSize - 4, 8), -1);
}

TEST_F(SystemServerTest, LinkSettingsAreStoredRestoredAndReadBack) {
  link()->SN_commdelay = 9;
  ASSERT_EQ(sornet_store_settings(), 0);
  EXPECT_EQ(fram_value<uint8_t>(sim::kFramSettingsOffset + offsetof(sysinfo_t, SN_commdelay)), 9);
  EXPECT_EQ(sysinfo()->SN_commdelay, 9);
  ASSERT_EQ(sornet_restore_defaults(), 0);
  EXPECT_EQ(link()->SN_commdelay, 2);
  ASSERT_EQ(sornet_read_settings(), 0);
  EXPECT_EQ(link()->SN_commdelay, 9);
  EXPECT_EQ(sornet_report_activity(), 0);
}

// The request sets the camera's clock (what its programs read), and var/clock records it.
TEST_F(SystemServerTest, ClockRequestSetsTheCameraClock) {
  const char* clock = sim::camera_clock::path_from_env();
  ASSERT_NE(clock, nullptr);
  const int32_t when[7] = {1, 20, 11, 15, 11, 126, 0};
  std::memcpy(link()->time_to_set, when, sizeof when);
  struct tm tm {};
  tm.tm_sec = 1, tm.tm_min = 20, tm.tm_hour = 11, tm.tm_mday = 15, tm.tm_mon = 11, tm.tm_year = 126;
  tm.tm_isdst = -1;
  const int64_t set = static_cast<int64_t>(mktime(&tm));
  ASSERT_EQ(sornet_update_time(), 0);
  int64_t now = 0;
  ASSERT_TRUE(sim::camera_clock::now_ns(clock, now));
  EXPECT_GE(now / sim::camera_clock::kNsPerSec, set);
  EXPECT_LE(now / sim::camera_clock::kNsPerSec, set + 30);
  EXPECT_EQ(test_support::read_file(root() + "/var/clock"), "2026-12-15 11:20:01\n");
  link()->time_to_set[4] = 12;  // month 13
  EXPECT_EQ(sornet_update_time(), -1);
  EXPECT_EQ(test_support::read_file(root() + "/var/clock"), "2026-12-15 11:20:01\n");
  ASSERT_TRUE(sim::camera_clock::now_ns(clock, now));
  EXPECT_LE(now / sim::camera_clock::kNsPerSec, set + 30);
}

TEST_F(SystemServerTest, SwitchesMakeRequestsFail) {
  struct Case {
    const char* faults;
    int (*call)();
  } cases[] = {
      {"system_server.fail.link.4=0", [] { return sornet_update_time(); }},
      {"system_server.fail.sys.1", [] { return sys_write_fram(0, 2); }},
      {"system_server.fail.shutdown.10=1", [] { return shutdown_system(); }},
      {"system_server.fail.sys.23=5", [] { return sys_factory_reset(0) == 5 ? -1 : 0; }},
  };
  const int32_t when[7] = {0, 0, 12, 1, 5, 126, 0};
  std::memcpy(link()->time_to_set, when, sizeof when);
  for (const Case& c : cases) {
    test_support::set_faults(c.faults);
    EXPECT_EQ(c.call(), -1) << c.faults;
    test_support::set_faults("");
    EXPECT_EQ(c.call(), 0) << c.faults;
  }
}

TEST_F(SystemServerTest, SilentSwitchLeavesARequestUnanswered) {
  test_support::set_faults("system_server.silent.sys.4");
  int q = msgget(kSysMsgKey, 0);
  sys_msg m{};
  m.type = 1;
  m.cmd = sys_cmd::get_short_value;
  m.src = 21;
  ASSERT_EQ(msgsnd(q, &m, kSysMsgBodySize, 0), 0);
  // Requests are served in order: once the next one is answered the silent one was passed over.
  m.cmd = sys_cmd::read_serial_number;
  m.src = 22;
  ASSERT_EQ(msgsnd(q, &m, kSysMsgBodySize, 0), 0);
  ASSERT_EQ(msgrcv(q, &m, kSysMsgBodySize, 22, 0), kSysMsgBodySize);
  EXPECT_EQ(m.result, 2);
  EXPECT_EQ(msgrcv(q, &m, kSysMsgBodySize, 21, IPC_NOWAIT), -1);
  EXPECT_EQ(errno, ENOMSG);
}

TEST_F(SystemServerTest, TransferRequestReportsTheStatusOfLinkRequestSeven) {
  sem_t* go = sem_open("/sem_sornet", 0);
  sem_t* ack = sem_open("/sem_sornet_ack", 0);
  ASSERT_NE(go, SEM_FAILED);
  ASSERT_NE(ack, SEM_FAILED);

  test_support::Child requester(
      {"system_server", "--request-transfer", "/var/www/p000042.jpg", "p000042.jpg", "--timeout", "20"});
  ASSERT_TRUE(requester.started()) << requester.error();
  timespec limit{};
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 10;
  ASSERT_EQ(sem_timedwait(go, &limit), 0);
  char file[kSornetTextMax], name[kSornetTextMax];
  EXPECT_EQ(sornet_get_tx_file(file), 0);
  EXPECT_EQ(sornet_get_tx_name(name), 0);
  EXPECT_STREQ(file, "/var/www/p000042.jpg");
  EXPECT_STREQ(name, "p000042.jpg");
  EXPECT_EQ(sornet_set_tx_status(-2), 0);
  sem_post(ack);
  test_support::Finished done = requester.finish();
  EXPECT_EQ(done.status, 3);
  EXPECT_EQ(done.out, "transfer status: -2 (not a status sornet reports)\n");
  // With the transfer over there is nothing to hand out.
  EXPECT_EQ(sornet_get_tx_file(file), -1);

  // Nobody takes the transfer: the requester gives up and the post is taken back.
  done = test_support::run({"system_server", "--request-transfer", "/var/www/p000043.jpg", "p000043.jpg",
                            "--timeout", "1"});
  EXPECT_EQ(done.status, 1) << done.err;
  int value = -1;
  sem_getvalue(go, &value);
  EXPECT_EQ(value, 0);
  sem_close(go);
  sem_close(ack);
}

// The synchronisation at the end of a transfer steps the camera's clock while system_server waits
// for sornet's acknowledgement: a step forward must not end the wait (the transfer was then
// reported failed although it succeeded), nor a step back stretch it past its time-out.
TEST_F(SystemServerTest, TransferWaitIgnoresClockSteps) {
  const char* clock = sim::camera_clock::path_from_env();
  ASSERT_NE(clock, nullptr);
  sem_t* go = sem_open("/sem_sornet", 0);
  sem_t* ack = sem_open("/sem_sornet_ack", 0);
  ASSERT_NE(go, SEM_FAILED);
  ASSERT_NE(ack, SEM_FAILED);
  int64_t before = 0;
  ASSERT_TRUE(sim::camera_clock::offset(clock, before));
  struct Case {
    const char* legend;
    int64_t step_s;
    bool acknowledge;
    int status;
    const char* out_or_err;
  };
  const Case cases[] = {
      {"an hour forward, then the acknowledgement", 3600, true, 0, "transfer status: 0 (the file was transferred)\n"},
      {"ten years forward, then the acknowledgement", 315569520, true, 0, "transfer status: 0 (the file was transferred)\n"},
      {"an hour back and no acknowledgement: the 2 s time-out", -3600, false, 1,
       "system_server: transfer failed: no acknowledgement within 2 s\n\n"},
  };
  for (const Case& c : cases) {
    test_support::Child requester({"system_server", "--request-transfer", "/var/www/p000044.jpg", "p000044.jpg",
                                   "--timeout", c.acknowledge ? "20" : "2"});
    ASSERT_TRUE(requester.started()) << requester.error();
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 10;
    ASSERT_EQ(sem_timedwait(go, &limit), 0) << c.legend;
    ASSERT_TRUE(sim::camera_clock::set_offset(clock, before + c.step_s * sim::camera_clock::kNsPerSec));
    if (c.acknowledge) {
      // Time for a wait the step would wrongly end to end: a waiter sees a step within 100 ms.
      usleep(500000);
      EXPECT_EQ(sornet_set_tx_status(0), 0);
      sem_post(ack);
    }
    test_support::Finished done = requester.finish();
    EXPECT_EQ(done.status, c.status) << c.legend << ": " << done.err;
    EXPECT_EQ(c.acknowledge ? done.out : done.err, c.out_or_err) << c.legend;
    ASSERT_TRUE(sim::camera_clock::set_offset(clock, before));
  }
  sem_close(go);
  sem_close(ack);
}

TEST_F(SystemServerTest, RecordListNamesThePicturesKept) {
  test_support::write_file(root() + "/var/www/p000001.jpg", "x");
  test_support::write_file(root() + "/var/www/p000002.jpg", "x");
  int count = -1;
  void* list = nullptr;
  ASSERT_EQ(sys_get_record_list(&count, &list), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(static_cast<const char*>(list), "p000001.jpg");
  EXPECT_STREQ(static_cast<const char*>(list) + kRecordListEntrySize, "p000002.jpg");
  std::free(list);
}

TEST_F(SystemServerTest, LogProcessPrintsEachLineWithTimeModuleAndLevel) {
  ASSERT_EQ(logger_write("sim_test:1 hello from the test\n", 2), 0);
  EXPECT_TRUE(test_support::wait_for_log_line(
      R"(^[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d\.\d{6} sim_test\[2\]: sim_test:1 hello from the test$)"));
  EXPECT_EQ(sys_wdt_notify14(7, 8), 0);
  EXPECT_TRUE(test_support::wait_for_log_line(R"(system_server\[3\]: watchdog notice 14 from client 10 \(7, 8\))"));
}

// Last: it replaces the running system_server.
TEST_F(SystemServerTest, StoredSettingsSurviveARestart) {
  link()->SN_sornetaddr = 77;
  ASSERT_EQ(sornet_store_settings(), 0);
  std::string pid_file = root() + "/run/system_server.pid";
  pid_t old_pid = std::atoi(test_support::read_file(pid_file).c_str());
  ASSERT_GT(old_pid, 1);
  ASSERT_EQ(kill(old_pid, SIGTERM), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return kill(old_pid, 0) != 0; }));
  std::memset(sysinfo(), 0, kSysinfoSize);
  std::memset(link(), 0, kSysinfoSize);

  // Stopped when the test ends, as the launcher would stop the one it started.
  test_support::Child server = test_support::Child::start_ready(
      {"system_server"}, root() + "/run/restart.ready",
      test_support::Spawn::daemon());
  ASSERT_TRUE(server.started()) << server.error();
  test_support::write_file(pid_file, std::to_string(server.pid()) + "\n");

  EXPECT_EQ(sysinfo()->SN_sornetaddr, 77);
  ASSERT_EQ(sornet_read_settings(), 0);
  EXPECT_EQ(link()->SN_sornetaddr, 77);
  EXPECT_EQ(local()->serial_number, 1234);
}

}  // namespace
