// System-server client: what each request sends, how each reply is judged, and start-up failures.
#include "common/sys_msg_drv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "common/logger.h"
#include "ipc_helpers.h"
#include "tests/support/child.h"

namespace {

bool isolated() { return std::getenv("ORVA_SIM_ISOLATED") != nullptr; }

void remove_all() {
  test_ipc::remove_queue(kSysMsgKey);
  test_ipc::remove_queue(kWatchdogKey);
  test_ipc::remove_segment(kSysinfoKey);
  test_ipc::remove_segment(kSysinfoLocalKey);
}

class SysMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(logger_init("snapwright"), 0);
    remove_all();
    ASSERT_GE(sys_msg_init(kSysMsgKey, kClientSnapwright), 0);
    test_ipc::take_log();
  }
  void TearDown() override {
    sys_msg_exit();
    remove_all();
  }
  static std::vector<std::string> errors() { return test_ipc::take_messages("sys_msg_drv", 1); }
};

TEST_F(SysMsgTest, JudgesEachReplyAsItsCommandSays) {
  struct Case {
    const char* legend;
    std::function<int()> call;
    int32_t cmd;
    uint16_t arg1, arg2;
    int32_t reply;
    int expected;
    const char* message;  // the level-1 line, or null for none
  } cases[] = {
      {"FRAM write of 8 bytes answered 8", [] { return sys_write_fram(10688, 8); }, 1, 10688, 8, 8, 0, nullptr},
      {"FRAM write answered 0", [] { return sys_write_fram(10688, 8); }, 1, 10688, 8, 0, -1,
       "failed to write the data on FRAM\n"},
      {"serial number answered 0", [] { uint16_t s; return sys_read_serial_number(&s); }, 5, 0, 0, 0, -1,
       "failed to read serial number from FRAM\n"},
      {"continue video", [] { return sys_continue_video_recording(); }, 6, 0, 0, 0, 0, nullptr},
      {"continue video refused", [] { return sys_continue_video_recording(); }, 6, 0, 0, 1, -1,
       "failed to continue video recording\n"},
      {"stop video refused", [] { return sys_stop_video_recording(); }, 7, 0, 0, 3, -1,
       "failed to stop video recording\n"},
      {"live video size refused", [] { return sys_set_live_video_size(); }, 12, 0, 0, -1, -1,
       "failed to set live video image size\n"},
      {"update sysinfo refused", [] { return sys_update_sysinfo(); }, 13, 0, 0, 2, -1,
       "failed to update sysingo settings\n"},
      {"focus 17 refused", [] { return sys_focus_cmd17(); }, 17, 0, 0, 1, -1, "failed to set focus position\n"},
      {"focus 18", [] { return sys_focus_cmd18(); }, 18, 0, 0, 0, 0, nullptr},
      {"focus position refused", [] { return sys_set_focus_position(300); }, 19, 300, 0, 1, -1,
       "failed to set focus position\n"},
      {"auto focus refused", [] { return sys_auto_focus(2); }, 20, 2, 0, 1, -1, "failed to auto focus\n"},
      {"factory reset returns the server's result", [] { return sys_factory_reset(1); }, 23, 1, 0, 5, 5,
       "failed to perform factory reset\n"},
      {"factory reset", [] { return sys_factory_reset(1); }, 23, 1, 0, 0, 0, nullptr},
      {"lens calibration returns the server's result", [] { return sys_lens_calibration(7); }, 24, 7, 0, -3, -3,
       "failed to perform lens calibration\n"},
      {"sleep refused", [] { return sys_sleep_now(60); }, 25, 60, 0, 9, -1, "failed to sleep now\n"},
      {"capture event returns the server's result", [] { return sys_reset_capture_event(1); }, 27, 1, 0, 4, 4,
       "failed to reset capture event\n"},
  };
  for (const Case& c : cases) {
    sys_msg seen{};
    auto server = test_ipc::serve_one<sys_msg>(kSysMsgKey, kSysMsgBodySize, [&seen, &c](sys_msg& r) {
      seen = r;
      r.result = c.reply;
      return size_t{kSysMsgBodySize};
    });
    EXPECT_EQ(c.call(), c.expected) << c.legend;
    server.join();
    EXPECT_EQ(seen.cmd, c.cmd) << c.legend;
    EXPECT_EQ(seen.src, kClientSnapwright) << c.legend;
    EXPECT_EQ(seen.arg1, c.arg1) << c.legend;
    EXPECT_EQ(seen.arg2, c.arg2) << c.legend;
    EXPECT_EQ(seen.pad0 | seen.pad1 | seen.result, 0) << c.legend;
    auto lines = errors();
    if (c.message) {
      EXPECT_EQ(lines, std::vector<std::string>{c.message}) << c.legend;
    } else {
      EXPECT_TRUE(lines.empty()) << c.legend;
    }
  }
}

TEST_F(SysMsgTest, ValuesComeFromTheReplyAndTheRecords) {
  auto server = test_ipc::serve_one<sys_msg>(kSysMsgKey, kSysMsgBodySize, [](sys_msg& r) {
    r.result = 0x12345;
    return size_t{kSysMsgBodySize};
  });
  uint16_t value = 0;
  EXPECT_EQ(sys_get_short_value(&value), 0);
  server.join();
  EXPECT_EQ(value, 0x2345);

  // The serial number is read from sysinfo_local once system_server has answered.
  server = test_ipc::serve_one<sys_msg>(kSysMsgKey, kSysMsgBodySize, [](sys_msg& r) {
    sys_msg_get_sysinfo_local()->serial_number = 4321;
    r.result = 2;
    return size_t{kSysMsgBodySize};
  });
  uint16_t serial = 0;
  EXPECT_EQ(sys_read_serial_number(&serial), 0);
  server.join();
  EXPECT_EQ(serial, 4321);
}

TEST_F(SysMsgTest, LogEntriesPassThroughTheHandOverArea) {
  EXPECT_EQ(sys_store_log_entry(nullptr), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"log entry is NULL reference\n"});
  EXPECT_EQ(test_ipc::queued(kSysMsgKey), 0u);

  uint8_t entry[kLogEntrySize];
  for (size_t i = 0; i < sizeof entry; ++i) entry[i] = static_cast<uint8_t>(i * 7);
  bool in_area = false;
  auto server = test_ipc::serve_one<sys_msg>(kSysMsgKey, kSysMsgBodySize, [&](sys_msg& r) {
    in_area = std::memcmp(sys_msg_get_sysinfo_local()->log_entry, entry, sizeof entry) == 0;
    r.result = 176;
    return size_t{kSysMsgBodySize};
  });
  EXPECT_EQ(sys_store_log_entry(entry), 0);
  server.join();
  EXPECT_TRUE(in_area);

  struct {
    int32_t reply;
    int expected;
    bool copied;
  } reads[] = {{176, 0, true}, {175, -1, false}};
  for (auto& c : reads) {
    uint8_t out[kLogEntrySize] = {};
    server = test_ipc::serve_one<sys_msg>(kSysMsgKey, kSysMsgBodySize, [&](sys_msg& r) {
      std::memset(sys_msg_get_sysinfo_local()->log_entry, 0xA5, kLogEntrySize);
      r.result = c.reply;
      return size_t{kSysMsgBodySize};
    });
    EXPECT_EQ(sys_read_log_entry(2, 3, out), c.expected);
    server.join();
    EXPECT_EQ(out[0] == 0xA5 && out[kLogEntrySize - 1] == 0xA5, c.copied) << c.reply;
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(SysMsgTest, RecordListKeepsOnlyTheEntriesThatArrived) {
  struct Case {
    const char* legend;
    int32_t count;  // what the reply claims
    size_t sent;    // entries actually in the reply
    int expected;
    int expected_count;
  } cases[] = {
      {"empty list", 0, 0, 0, 0},
      {"three entries", 3, 3, 0, 3},
      {"negative count", -1, 0, -1, 0},
      {"claims more than fit in 2048 bytes", 50, 42, 0, 42},
      {"claims more than were sent", 10, 2, 0, 2},
  };
  for (const Case& c : cases) {
    std::thread server([&c] {
      int q = msgget(kSysMsgKey, 0);
      sys_msg req{};
      ASSERT_GE(msgrcv(q, &req, kSysMsgBodySize, 1, 0), 0);
      EXPECT_EQ(req.cmd, 21);
      sys_record_list_msg r{};
      r.type = req.src;
      r.cmd = req.cmd;
      r.src = req.src;
      r.count = c.count;
      for (size_t i = 0; i < c.sent; ++i) std::memset(r.entries + i * kRecordListEntrySize, 'a' + int(i % 26), kRecordListEntrySize);
      msgsnd(q, &r, kRecordListEntriesOffset + c.sent * kRecordListEntrySize, 0);
    });
    int count = -7;
    void* list = nullptr;
    EXPECT_EQ(sys_get_record_list(&count, &list), c.expected) << c.legend;
    server.join();
    if (c.expected == 0) {
      EXPECT_EQ(count, c.expected_count) << c.legend;
      auto* bytes = static_cast<const uint8_t*>(list);
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(bytes[i * kRecordListEntrySize], 'a' + i % 26) << c.legend;
        EXPECT_EQ(bytes[(i + 1) * kRecordListEntrySize - 1], 'a' + i % 26) << c.legend;
      }
    }
    std::free(list);
  }
}

TEST_F(SysMsgTest, WatchdogNoticesNeverWait) {
  EXPECT_EQ(sys_wdt_notify14(5, 6), 0);
  int q = msgget(kWatchdogKey, 0);
  sys_msg m{};
  ASSERT_EQ(msgrcv(q, &m, kSysMsgBodySize, 1, IPC_NOWAIT), kSysMsgBodySize);
  EXPECT_EQ(m.cmd, 14);
  EXPECT_EQ(m.arg1, 5);
  EXPECT_EQ(m.arg2, 6);
  EXPECT_EQ(m.src, kClientSnapwright);

  test_ipc::fill_queue(kWatchdogKey, 4 * kSysMsgBodySize, kSysMsgBodySize);
  EXPECT_EQ(sys_wdt_notify15(1), 0);
  EXPECT_EQ(sys_wdt_notify16(1), 0);
  EXPECT_EQ(errors(), std::vector<std::string>(2, "Error sending watchdog message\n"));

  // Command 22 is sent on the request queue and no answer is awaited.
  EXPECT_EQ(sys_notify22(9), 0);
  q = msgget(kSysMsgKey, 0);
  ASSERT_EQ(msgrcv(q, &m, kSysMsgBodySize, 1, IPC_NOWAIT), kSysMsgBodySize);
  EXPECT_EQ(m.cmd, 22);
  EXPECT_EQ(m.arg1, 9);
}

TEST_F(SysMsgTest, RequestWithoutAReplyIsNotASuccess) {
  // system_server goes away: the queue is removed while the request waits for its answer.
  auto server = test_ipc::serve_one<sys_msg>(kSysMsgKey, kSysMsgBodySize, [](sys_msg&) {
    msgctl(msgget(kSysMsgKey, 0), IPC_RMID, nullptr);
    return size_t{0};
  });
  EXPECT_EQ(sys_write_fram(0, 0), -1);
  server.join();
  auto lines = errors();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "failed to write the data on FRAM\n");
}

TEST_F(SysMsgTest, RepliesGoToTheClientThatAsked) {
  // Both requests are taken first, then answered in the opposite order, each with its asker's id.
  std::thread server([] {
    int q = msgget(kSysMsgKey, 0);
    sys_msg a{}, b{};
    ASSERT_GE(msgrcv(q, &a, kSysMsgBodySize, 1, 0), 0);
    ASSERT_GE(msgrcv(q, &b, kSysMsgBodySize, 1, 0), 0);
    for (sys_msg* r : {&b, &a}) {
      r->type = r->src;
      r->result = r->src * 100;
      msgsnd(q, r, kSysMsgBodySize, 0);
    }
  });
  // The other client asks from a forked copy while this one asks too.
  test_support::Child other = test_support::Child::forked([] {
    uint16_t v = 0;
    if (sys_msg_init(kSysMsgKey, kClientLanbeacon) < 0) return 2;
    return sys_get_short_value(&v) == 0 && v == 300 ? 0 : 1;
  });
  uint16_t v = 0;
  EXPECT_EQ(sys_get_short_value(&v), 0);
  EXPECT_EQ(v, 1000);
  server.join();
  const test_support::Finished done = other.finish();
  EXPECT_EQ(done.status, 0) << done.err;
}

TEST_F(SysMsgTest, StartUpFailuresLeaveNothingAttached) {
  struct Case {
    const char* legend;
    int short_key;  // a segment created too small beforehand, or 0
    bool no_queues; // the namespace's queue limit lowered to 0
    const char* message;
  } cases[] = {
      {"sysinfo smaller than its layout", kSysinfoKey, false, "failed to create share memory for sysinfo\n"},
      {"sysinfo_local smaller than its layout", kSysinfoLocalKey, false,
       "failed to create share memory for sysinfo_local\n"},
      {"request queue cannot be created", 0, true, "failed to create message queue\n"},
  };
  for (const Case& c : cases) {
    if (c.no_queues && !isolated()) continue;
    sys_msg_exit();
    remove_all();
    test_ipc::take_log();
    if (c.short_key) {
      ASSERT_GE(shmget(c.short_key, 100, IPC_CREAT | 0660), 0);
    }
    std::string limit = test_ipc::queue_limit();
    if (c.no_queues) {
      ASSERT_TRUE(test_ipc::set_queue_limit("0"));
    }
    EXPECT_EQ(sys_msg_init(kSysMsgKey, kClientSnapwright), -1) << c.legend;
    if (c.no_queues) {
      ASSERT_TRUE(test_ipc::set_queue_limit(limit));
    }
    EXPECT_EQ(sys_msg_get_sysinfo(), nullptr) << c.legend;
    EXPECT_EQ(sys_msg_get_sysinfo_local(), nullptr) << c.legend;
    EXPECT_EQ(errors(), std::vector<std::string>{c.message}) << c.legend;
    // Nothing stays attached to the short segment.
    if (c.short_key) {
      shmid_ds ds{};
      shmctl(shmget(c.short_key, 0, 0), IPC_STAT, &ds);
      EXPECT_EQ(ds.shm_nattch, 0u) << c.legend;
    }
  }
  remove_all();
  EXPECT_GE(sys_msg_init(kSysMsgKey, kClientSnapwright), 0);
}

}  // namespace
