// Link settings and shutdown clients: request judging, the transfer texts and the reboot wait.
#include <gtest/gtest.h>

#include <sys/msg.h>

#include <functional>
#include <string>

#include "common/logger.h"
#include "common/shutdown_msg_drv.h"
#include "common/sornet_msg_drv.h"
#include "ipc_helpers.h"

namespace {

void remove_all() {
  test_ipc::remove_queue(kSornetMsgKey);
  test_ipc::remove_queue(kShutdownMsgKey);
  test_ipc::remove_segment(kLinkSettingsKey);
  test_ipc::remove_segment(kSysinfoLocalKey);
}

// One request of a table: the call, the command it must send, the reply's result, what the call
// returns and the level-1 line it logs (none for nullptr).
struct RequestCase {
  const char* legend;
  std::function<int()> call;
  int32_t cmd;
  int32_t reply;
  int expected;
  const char* message;
};

class LinkMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(logger_init("sornet"), 0);
    remove_all();
    ASSERT_GE(sornet_msg_init(kSornetMsgKey, kClientSornet), 0);
    ASSERT_GE(shutdown_msg_init(kShutdownMsgKey, kClientSornet), 0);
    test_ipc::take_log();
  }
  void TearDown() override {
    sornet_msg_exit();
    shutdown_msg_exit();
    remove_all();
  }
};

// Answers one link request with a result and, when given, a data text of exactly these bytes.
std::thread answer_link(int32_t result, std::string data = {}, sornet_msg* seen = nullptr) {
  return test_ipc::serve_one<sornet_msg>(kSornetMsgKey, kSornetMsgBodySize, [=](sornet_msg& r) {
    if (seen) *seen = r;
    std::memcpy(r.data, data.data(), std::min(data.size(), sizeof r.data));
    r.result = result;
    return size_t{kSornetMsgBodySize};
  });
}

TEST_F(LinkMsgTest, InitReportsItsStepsAndMapsBothRecords) {
  sornet_msg_exit();
  test_ipc::take_log();
  int q = sornet_msg_init(kSornetMsgKey, kClientSornet);
  ASSERT_GE(q, 0);
  ASSERT_NE(sornet_msg_get_sysinfo(), nullptr);
  ASSERT_NE(sornet_msg_get_sysinfo_local(), nullptr);
  auto lines = test_ipc::take_messages("sornet_msg_drv", 3);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("semaphore addr: 0x", 0), 0u);
  EXPECT_EQ(lines[1], "message queue id: " + std::to_string(q) + "\n");
  EXPECT_EQ(lines[2].rfind("share memory id of sysinfo: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("share memory address of sysinfo_local: 0x", 0), 0u);
}

TEST_F(LinkMsgTest, JudgesEachLinkReply) {
  const RequestCase cases[] = {
      {"restore defaults", sornet_restore_defaults, 1, 10744, 0, nullptr},
      {"restore defaults refused", sornet_restore_defaults, 1, 0, -1, "failed to restore default settings\n"},
      {"read settings short", sornet_read_settings, 2, 10743, -1, "failed to read settings from fram\n"},
      {"store settings", sornet_store_settings, 3, 10744, 0, nullptr},
      {"store settings refused", sornet_store_settings, 3, -1, -1, "failed to store settings on fram\n"},
      {"set the clock", sornet_update_time, 4, 44, 0, nullptr},
      {"set the clock answered 0", sornet_update_time, 4, 0, -1, "failed to update date and time\n"},
      {"activity", sornet_report_activity, 8, 0, 0, nullptr},
      {"activity refused", sornet_report_activity, 8, 1, -1, "failed to set sornet file transfer status\n"},
  };
  for (const RequestCase& c : cases) {
    sornet_msg seen{};
    auto server = answer_link(c.reply, {}, &seen);
    EXPECT_EQ(c.call(), c.expected) << c.legend;
    server.join();
    EXPECT_EQ(seen.cmd, c.cmd) << c.legend;
    EXPECT_EQ(seen.src, kClientSornet) << c.legend;
    auto lines = test_ipc::take_messages("sornet_msg_drv", 1);
    if (c.message) {
      EXPECT_EQ(lines, std::vector<std::string>{c.message}) << c.legend;
    } else {
      EXPECT_TRUE(lines.empty()) << c.legend;
    }
  }
}

TEST_F(LinkMsgTest, TransferTextMustMatchItsLength) {
  struct Case {
    const char* legend;
    std::string data;
    int32_t reply;
    int expected;
  } cases[] = {
      {"20-character path", "/var/www/p000001.jpg", 20, 0},
      {"empty text, result 0", "", 0, 0},
      {"text but result 0", "/var/www/p000001.jpg", 0, -1},
      {"length off by one", "/var/www/p000001.jpg", 21, -1},
      {"unterminated 128 bytes", std::string(128, 'p'), 128, -1},
  };
  for (const Case& c : cases) {
    for (auto request : {sornet_get_tx_file, sornet_get_tx_name}) {
      char out[kSornetTextMax];
      std::memset(out, '#', sizeof out);
      auto server = answer_link(c.reply, c.data);
      EXPECT_EQ(request(out), c.expected) << c.legend;
      server.join();
      if (c.expected == 0) {
        EXPECT_EQ(std::string(out), c.data) << c.legend;
      }
      auto lines = test_ipc::take_messages("sornet_msg_drv", 1);
      EXPECT_EQ(lines.size(), c.expected == 0 ? 0u : 1u) << c.legend;
    }
  }
}

// A sornet killed while it waited for an answer leaves that answer in the queue, addressed to the
// client id the next sornet uses. Taken for the answer to the next request, it put every later
// request one answer behind, for good: after a kill mid-transfer no picture could be sent again.
TEST_F(LinkMsgTest, AnswerLeftByAKilledPredecessorIsNotTaken) {
  const int q = msgget(kSornetMsgKey, 0);
  ASSERT_GE(q, 0);
  for (int32_t cmd : {7, 5}) {
    sornet_msg stale{};
    stale.type = kClientSornet;
    stale.cmd = cmd;
    stale.src = kClientSornet;
    stale.result = -1;
    ASSERT_EQ(msgsnd(q, &stale, kSornetMsgBodySize, 0), 0);
  }
  for (int round = 0; round < 2; ++round) {
    auto server = answer_link(10744);
    EXPECT_EQ(sornet_restore_defaults(), 0) << "round " << round;
    server.join();
  }
  EXPECT_EQ(test_ipc::queued(kSornetMsgKey), 0u);
}

TEST_F(LinkMsgTest, StatusTravelsAtTheStartOfData) {
  sornet_msg seen{};
  auto server = answer_link(0, {}, &seen);
  EXPECT_EQ(sornet_set_tx_status(-3), 0);
  server.join();
  EXPECT_EQ(seen.cmd, 7);
  int32_t status = 0;
  std::memcpy(&status, seen.data, sizeof status);
  EXPECT_EQ(status, -3);
}

TEST_F(LinkMsgTest, ShutdownRequestsAreJudgedAndLogged) {
  const RequestCase cases[] = {
      {"stop captures", shutdown_stop_captures, 8, 0, 0, nullptr},
      {"resume refused", shutdown_resume_captures, 9, 2, -1, "failed to resume all captures still and video\n"},
      {"shutdown refused", shutdown_system, 10, 1, -1, "failed to shutdown the system safely\n"},
      {"reboot answered", shutdown_reboot, 11, 0, 0, nullptr},
  };
  for (const RequestCase& c : cases) {
    sys_msg seen{};
    auto server = test_ipc::serve_one<sys_msg>(kShutdownMsgKey, kSysMsgBodySize, [&](sys_msg& r) {
      seen = r;
      r.result = c.reply;
      return size_t{kSysMsgBodySize};
    });
    EXPECT_EQ(c.call(), c.expected) << c.legend;
    server.join();
    EXPECT_EQ(seen.cmd, c.cmd) << c.legend;
    EXPECT_EQ(seen.src, kClientSornet) << c.legend;
    std::vector<std::string> progress = {"called\n"};
    if (c.expected == 0) progress.push_back("finished\n");
    auto all = test_ipc::take_log();
    std::vector<std::string> info, errors;
    for (auto& l : all) {
      std::string text = l.text.substr(l.text.find(' ') + 1);
      (l.level == 3 ? info : errors).push_back(text);
    }
    EXPECT_EQ(info, progress) << c.legend;
    if (c.message) {
      EXPECT_EQ(errors, std::vector<std::string>{c.message}) << c.legend;
    } else {
      EXPECT_TRUE(errors.empty()) << c.legend;
    }
  }
}

TEST_F(LinkMsgTest, RebootWithoutSystemServerStillFinishes) {
  static int pauses;
  pauses = 0;
  shutdown_set_poll_pause([] { ++pauses; });
  EXPECT_EQ(shutdown_reboot(), 0);
  shutdown_set_poll_pause(nullptr);
  // Five polls, each followed by the one-second pause: about five seconds for the server to answer.
  EXPECT_EQ(pauses, 5);
  // The request stays on the queue for a server that may never come.
  EXPECT_EQ(test_ipc::queued(kShutdownMsgKey), 1u);
  auto lines = test_ipc::take_messages("shutdown_msg_drv", 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"called\n", "finished\n"}));
}

}  // namespace
