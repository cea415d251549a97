// Logger client: what reaches the queue, the standard-error fallback and the closed state.
#include "common/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/child.h"
#include "ipc_helpers.h"

namespace {

bool isolated() { return std::getenv("ORVA_SIM_ISOLATED") != nullptr; }

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_ipc::remove_queue(kLoggerKey);
    ASSERT_EQ(logger_init("snapwright"), 0);
  }
  void TearDown() override { test_ipc::remove_queue(kLoggerKey); }
};

// First in this file: the forked child must not inherit an initialised client.
TEST(LoggerClosed, SendsNothingAndPrintsNothingBeforeInit) {
  auto o = test_support::run_forked([] {
    if (logger_write("main:10 early line\n", 1) != -1) return 1;
    if (logger_control(2) != -1) return 2;
    return 0;
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(test_ipc::queued(kLoggerKey), 0u);
}

TEST(LoggerFallback, FormatsModuleLevelUtcTimeAndText) {
  struct Case {
    const char* legend;
    const char* module;
    int level;
    int32_t sec, usec;
    const char* text;
    const char* expected;
  } cases[] = {
      {"error line of sornet", "sornet", 1, 1651176860, 123, "SN_process:88 frame too short\n",
       "{sornet:1-04/28/22 20:14:20.000123} SN_process:88 frame too short\n"},
      {"single-digit fields are zero-padded", "snapwright", 3, 1234567890 - 86400 * 40, 5, "x",
       "{snapwright:3-01/04/09 23:31:30.000005} x"},
      {"last microsecond of a year", "lanbeacon", 2, 1767225599, 999999, "",
       "{lanbeacon:2-12/31/25 23:59:59.999999} "},
      {"past 2038: the record's 32 bits of a 64-bit time", "snapwright", 3,
       static_cast<int32_t>(static_cast<uint32_t>(2245752000u)), 0, "", "{snapwright:3-03/01/41 12:00:00.000000} "},
  };
  for (const Case& c : cases) {
    char buf[256];
    logger_format_fallback(buf, sizeof buf, c.module, c.level, c.sec, c.usec, c.text);
    EXPECT_STREQ(buf, c.expected) << c.legend;
  }
}

TEST_F(LoggerTest, QueuesLineWithModuleLevelAndTime) {
  ASSERT_EQ(logger_write("snapwright:42 start capture\n", 2), 0);
  auto lines = test_ipc::take_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, 1);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].module, "snapwright");
  EXPECT_EQ(lines[0].text, "snapwright:42 start capture\n");
}

TEST_F(LoggerTest, CutsLongLinesAndModuleNamesToTheirFields) {
  std::string long_line(600, 'a');
  ASSERT_EQ(logger_write(long_line.c_str(), 3), 0);
  std::string module40(40, 'm');
  ASSERT_EQ(logger_init(module40.c_str()), 0);
  ASSERT_EQ(logger_write("x", 3), 0);
  auto lines = test_ipc::take_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(511, 'a'));
  EXPECT_EQ(lines[1].module, std::string(31, 'm'));
}

TEST_F(LoggerTest, FormatsLinesThroughLogLine) {
  int line = __LINE__ + 1;
  LOG_LINE("sys_msg_drv", 1, "failed to write the data on FRAM %d\n", 8);
  auto lines = test_ipc::take_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "sys_msg_drv:" + std::to_string(line) + " failed to write the data on FRAM 8\n");
  EXPECT_EQ(lines[0].level, 1);
}

TEST_F(LoggerTest, ControlMessageKeepsTextAndModule) {
  ASSERT_EQ(logger_write("last line", 3), 0);
  ASSERT_EQ(logger_control(4), 0);
  auto lines = test_ipc::take_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].type, 4);
  EXPECT_EQ(lines[1].level, 1);
  EXPECT_EQ(lines[1].text, "last line");
  EXPECT_EQ(lines[1].module, "snapwright");
}

TEST_F(LoggerTest, FullQueueSendsEveryLineToStandardError) {
  ASSERT_EQ(logger_init("sornet"), 0);
  test_ipc::fill_queue(kLoggerKey, 2 * kLogMsgBodySize, kLogMsgBodySize);
  size_t before = test_ipc::queued(kLoggerKey);
  std::string text = "SN_process:88 frame too short, " + std::string(540, 'z') + "\n";

  testing::internal::CaptureStderr();
  int rc = logger_write(text.c_str(), 1);
  int rc_control = logger_control(2);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_LT(rc, 0);
  EXPECT_LT(rc_control, 0);
  EXPECT_EQ(test_ipc::queued(kLoggerKey), before);
  // The caller's text comes out whole, longer than the record could hold.
  std::regex line(R"(\{sornet:1-\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}\} )" + std::string("SN_process:88 frame too short, ") +
                  std::string(540, 'z') + "\nError sending to logfile \\(Resource temporarily unavailable\\)\n");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(LoggerInit, QueueThatCannotBeCreatedLeavesTheClientClosed) {
  if (!isolated()) GTEST_SKIP() << "needs its own IPC namespace to lower the queue limit";
  test_ipc::remove_queue(kLoggerKey);
  std::string limit = test_ipc::queue_limit();
  ASSERT_TRUE(test_ipc::set_queue_limit("0"));
  auto o = test_support::run_forked([] {
    if (logger_init("lanbeacon") != -1) return 1;
    return logger_write("lanbeacon:1 lost\n", 1) == -1 ? 0 : 2;
  });
  ASSERT_TRUE(test_ipc::set_queue_limit(limit));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Error opening logger message queue (No space left on device)\n");
}

}  // namespace
