// The platform's monotonic clock when a test drives it: waits end on the driven time alone, input
// and a signal still end them at once, and the driver can tell when a waiter is at rest.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "tests/support/driven_clock.h"
#include "tests/support/sim_root.h"

namespace {

using test_support::DrivenClock;
constexpr int64_t kMs = 1000000;

// One page for the whole program: a process maps it at its first clock call.
class DrivenClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test_support::ScratchRoot({"sim"});
    clock_ = new DrivenClock(root_->path().string());
  }
  static void TearDownTestSuite() {
    delete clock_;
    delete root_;
  }
  // Waits (real time) until this process's waiters rest.
  static void settle(int threads = 1) {
    ASSERT_TRUE(test_support::wait_until([&] { return clock_->quiescent(getpid(), threads); }, std::chrono::seconds(5)));
  }
  static test_support::ScratchRoot* root_;
  static DrivenClock* clock_;
};
test_support::ScratchRoot* DrivenClockTest::root_ = nullptr;
DrivenClock* DrivenClockTest::clock_ = nullptr;

TEST_F(DrivenClockTest, LongSleepEndsOnDrivenTimeOnly) {
  ASSERT_TRUE(clock_->ok());
  const int64_t start = platform_monotonic_ns();
  EXPECT_EQ(start, clock_->now_ns());
  std::atomic<int> result{99};
  std::thread sleeper([&] { result = platform_sleep_ms(255000); });
  settle();
  EXPECT_EQ(clock_->next_wake(getpid()), start + 255000 * kMs);
  clock_->advance_to(start + 254999 * kMs);
  settle();
  EXPECT_EQ(result.load(), 99) << "the sleep ended a millisecond early";
  clock_->advance_to(start + 255000 * kMs);
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
}

// A waiter whose time does not come naps between looks at the page: over 300 ms of real time it
// takes a small part of a CPU: about 10 ms here, natively and under qemu-arm. (A nap whose timeout
// the kernel read as zero, on the ARM build, took 93 ms here, and sornet so waiting a whole CPU.)
TEST_F(DrivenClockTest, AWaitThatIsNotDueDoesNotSpin) {
  const int64_t start = clock_->now_ns();
  std::atomic<int> result{99};
  std::atomic<int64_t> cpu_ns{-1};
  std::thread sleeper([&] {
    result = platform_sleep_ms(10000);
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    cpu_ns = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  });
  settle();
  const auto real_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock_->advance_to(start + 10000 * kMs);
  sleeper.join();
  const int64_t real_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - real_start).count();
  EXPECT_EQ(result.load(), 0);
  ASSERT_GE(cpu_ns.load(), 0);
  EXPECT_LT(cpu_ns.load(), real_ns / 10) << "the waiting thread used " << cpu_ns.load() / kMs << " ms of CPU in "
                                        << real_ns / kMs << " ms";
}

TEST_F(DrivenClockTest, InputEndsAPollWithoutTimeMoving) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int64_t start = clock_->now_ns();
  std::atomic<int> result{99};
  std::thread poller([&] { result = platform_poll(p[0], POLLIN, 100); });
  settle();
  ASSERT_EQ(write(p[1], "x", 1), 1);
  clock_->poke();
  poller.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock_->now_ns(), start);
  // Nothing more to read: the next poll runs out on the driven clock.
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  std::thread again([&] { result = platform_poll(p[0], POLLIN, 100); });
  settle();
  clock_->advance_to(clock_->next_wake(getpid()));
  again.join();
  EXPECT_EQ(result.load(), 0);
  close(p[0]);
  close(p[1]);
}

TEST_F(DrivenClockTest, SemaphoreTakenOrRunOut) {
  sem_t sem;
  ASSERT_EQ(sem_init(&sem, 0, 0), 0);
  std::atomic<int> result{99}, err{0};
  std::thread waiter([&] {
    result = platform_sem_wait(&sem, 200);
    err = errno;
  });
  settle();
  clock_->advance_to(clock_->next_wake(getpid()));
  waiter.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(err.load(), ETIMEDOUT);
  std::thread taker([&] { result = platform_sem_wait(&sem, 200); });
  settle();
  sem_post(&sem);
  taker.join();
  EXPECT_EQ(result.load(), 0);
  sem_destroy(&sem);
}

TEST_F(DrivenClockTest, SignalCutsASleepShort) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  std::atomic<int> result{99}, err{0};
  std::thread sleeper([&] {
    result = platform_sleep_ms(255000);
    err = errno;
  });
  settle();
  const int64_t start = clock_->now_ns();
  // Again until it ends: a signal just before the thread's wait began is lost, as with a real sleep.
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    while (!done) {
      pthread_kill(sleeper.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (result.load() == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  kicker.join();
  sleeper.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(err.load(), EINTR);
  EXPECT_EQ(clock_->now_ns(), start);
  EXPECT_EQ(clock_->threads(getpid()), 0) << "a thread that ended still holds its slot";
}

}  // namespace
