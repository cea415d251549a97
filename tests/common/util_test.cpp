// Lock and queue helpers: refusals, logging and the size handed to the queue.
#include <gtest/gtest.h>

#include <string>

#include "common/logger.h"
#include "common/msg_util.h"
#include "common/sem_util.h"
#include "common/sys_msg_drv.h"
#include "ipc_helpers.h"

namespace {

constexpr int kSpareKey = 0x4F52;  // a key none of the camera's programs use

class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(logger_init("util_test"), 0);
    test_ipc::take_log();
    test_ipc::remove_queue(kSpareKey);
  }
  void TearDown() override { test_ipc::remove_queue(kSpareKey); }
};

TEST_F(UtilTest, NullHandleIsRefusedWithoutBlocking) {
  EXPECT_EQ(Sem_lock(nullptr), -1);
  EXPECT_EQ(Sem_unlock(nullptr), -1);
  EXPECT_EQ(Sem_kill(nullptr), -1);
  auto msgs = test_ipc::take_messages("sem_util", 1);
  EXPECT_EQ(msgs, std::vector<std::string>(3, "Invalid Semaphore handler\n\n"));
}

TEST_F(UtilTest, KillingAHeldLockReportsItAndStillFreesIt) {
  SemHandl_t h = Sem_Creat();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Sem_lock(h), 0);
  EXPECT_EQ(Sem_kill(h), 0);  // a leak here is caught by the sanitizer build
  auto msgs = test_ipc::take_messages("sem_util", 1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "Sem_kill faill!! (error: Device or resource busy)\n\n");
}

TEST_F(UtilTest, CreatingAQueueIsLoggedOpeningOneIsNot) {
  int created = Msg_Creat(kSpareKey);
  ASSERT_GE(created, 0);
  EXPECT_EQ(Msg_Creat(kSpareKey), created);
  auto msgs = test_ipc::take_messages("msg_util", 3);
  EXPECT_EQ(msgs, std::vector<std::string>{"Creat queue id:" + std::to_string(created) + "\n\n"});

  EXPECT_EQ(Msg_Kill(created), 0);
  EXPECT_LT(msgget(kSpareKey, 0), 0);
  msgs = test_ipc::take_messages("msg_util", 3);
  EXPECT_EQ(msgs, std::vector<std::string>{"Kill queue id:" + std::to_string(created) + "\n\n"});
}

TEST_F(UtilTest, SendHandsTheQueueTheBodyAfterTheType) {
  int q = Msg_Creat(kSpareKey);
  sys_msg m{};
  m.type = 1;
  m.cmd = 13;
  m.result = 77;
  ASSERT_EQ(Msg_Send(q, &m, kSysMsgSize), 0);
  struct {
    long type;
    char body[64];
  } got{};
  ASSERT_EQ(msgrcv(q, &got, sizeof got.body, 0, IPC_NOWAIT), kSysMsgBodySize);
  sys_msg back{};
  std::memcpy(&back.cmd, got.body, kSysMsgBodySize);
  EXPECT_EQ(back.cmd, 13);
  EXPECT_EQ(back.result, 77);
}

}  // namespace
