// Steps of the camera's clock (a datalogger correcting it) during snapwright's exposure wait: the
// wait ends on time, the run does what it would have done without the step, and its timing lines
// count from its own start.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/sysinfo.h"
#include "sim/clock/camera_clock.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

namespace cc = sim::camera_clock;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::root;

constexpr int64_t kHour = 3600;
constexpr int64_t kTenYears = 3653 * 86400;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The "N ms" of snapwright's last timing line, or -1.
long terminated_ms(const std::string& log) {
  const std::string mark = "application terminated  : ";
  const size_t at = log.rfind(mark);
  return at == std::string::npos ? -1 : std::strtol(log.c_str() + at + mark.size(), nullptr, 10);
}

class ClockStepRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root().empty()) << "runs inside the simulated camera";
    clock_ = cc::path_from_env();
    ASSERT_NE(clock_, nullptr);
    ASSERT_TRUE(cc::set_offset(clock_, 0));
    ASSERT_EQ(test_support::run({"orva-capparam", "0"}).status, 0);
    sl_ = test_support::attach<sysinfo_local_t>(kSysinfoLocalKey);
    ASSERT_NE(sl_, nullptr);
    saved_ = *sl_;
    reset();
  }
  // A fresh case: the host's time, the exposure settled but not released for the NDVI pair (the
  // wait polls until it is, without a sensor reading: quick under an emulator too), no picture, the
  // log read from here.
  void reset() {
    ASSERT_TRUE(cc::set_offset(clock_, 0));
    sl_->exposure_done = 0;
    sl_->exposure_stable = 1;
    sl_->exposure_go = 0;
    std::remove(out().c_str());
    test_support::wait_log_queue_drained();
    from_ = test_support::file_size(test_support::log_path());
  }
  void TearDown() override {
    if (sl_ != nullptr) {
      *sl_ = saved_;
      shmdt(sl_);
    }
    if (clock_ != nullptr) cc::set_offset(clock_, 0);
    std::remove(out().c_str());
  }
  std::string out() const { return root() + "/ndvi.jpg"; }
  std::string log() const { return test_support::read_file(test_support::log_path(), from_); }
  // Waits until the log since the start holds `n` lines of the release wait.
  bool polls(size_t n) {
    return test_support::wait_until([&] { return count(log(), "Exposure 1") >= n; }, seconds(120));
  }
  test_support::Child snap() {
    return test_support::Child({"snapwright", "-q", "90", "-f", out(), "-i"}, test_support::Spawn::daemon());
  }
  bool step(int64_t s) { return cc::step(clock_, s * cc::kNsPerSec); }

  const char* clock_ = nullptr;
  sysinfo_local_t* sl_ = nullptr;
  sysinfo_local_t saved_{};
  std::streamoff from_ = 0;
};

// A step while the pair waits for its release: the wait goes on, and the release takes the pair.
TEST_F(ClockStepRun, ReleaseWaitGoesOnAcrossAStep) {
  for (int64_t s : {-kHour, kTenYears}) {
    SCOPED_TRACE(s);
    reset();
    test_support::Child run = snap();
    ASSERT_TRUE(polls(1)) << log();
    ASSERT_TRUE(step(s));
    const size_t seen = count(log(), "Exposure 1");
    EXPECT_TRUE(polls(seen + 5)) << "the wait ended at the step\n" << log();
    sl_->exposure_go = 1;
    const auto done = run.finish(seconds(120));
    EXPECT_EQ(done.status, 0) << log();
    EXPECT_TRUE(std::ifstream(out()).good());
    test_support::wait_until([&] { return terminated_ms(log()) >= 0; });
    const long ms = terminated_ms(log());
    EXPECT_GE(ms, 0) << log();
    EXPECT_LT(ms, 120000) << "the run's milliseconds jumped with the clock";
  }
}

// Never released: the pair is given up 30 s after the wait began, however the clock was stepped.
TEST_F(ClockStepRun, ReleaseTimeOutComesOnTimeAcrossStepsBothWays) {
  test_support::Child run = snap();
  ASSERT_TRUE(polls(1)) << log();
  const auto start = steady_clock::now();
  ASSERT_TRUE(step(-kHour));
  EXPECT_TRUE(polls(count(log(), "Exposure 1") + 5)) << log();
  ASSERT_TRUE(step(kHour + kTenYears));
  const auto done = run.finish(seconds(120));
  const auto took = steady_clock::now() - start;
  EXPECT_FALSE(done.overran) << "a step back stretched the wait";
  EXPECT_EQ(done.status, 255);
  EXPECT_GE(took, seconds(25)) << "a step forward cut the wait short\n" << log();
  EXPECT_LT(took, seconds(60));
  EXPECT_FALSE(std::ifstream(out()).good());
}

}  // namespace
