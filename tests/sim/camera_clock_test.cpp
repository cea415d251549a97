// The simulated camera's settable real-time clock, as its programs see it: every real-time reading
// and real-time deadline follows a step, monotonic time does not.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "camera_clock.h"
#include "tests/support/child.h"

namespace {

namespace cc = sim::camera_clock;
using test_support::Child;
using test_support::Ms;

constexpr int64_t kHour = 3600;
constexpr int64_t kTenYears = 3653 * 86400;

int64_t mono_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

class CameraClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = cc::path_from_env();
    if (path_ == nullptr) GTEST_SKIP() << "not in a simulated camera";
    ASSERT_TRUE(cc::set_offset(path_, 0));
  }
  const char* path_ = nullptr;
};

TEST_F(CameraClockTest, EveryRealTimeReadingShowsTheCameraClockAndMonotonicDoesNot) {
  struct Case {
    const char* legend;
    int64_t offset_s;
  } cases[] = {
      {"a datalogger an hour behind", -kHour},
      {"ten years ahead", kTenYears},
      {"2041-03-01 (past 32-bit time)", 0},  // offset filled in below
  };
  cases[2].offset_s = 2245881600 - cc::host_now_ns() / cc::kNsPerSec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    ASSERT_TRUE(cc::set_offset(path_, c.offset_s * cc::kNsPerSec));
    const int64_t mono_before = mono_s();
    const int64_t before = cc::host_now_ns() / cc::kNsPerSec + c.offset_s;
    const auto r = test_support::run({"orva-clock-probe", "now"}, {}, std::chrono::seconds(60));
    const int64_t after = cc::host_now_ns() / cc::kNsPerSec + c.offset_s;
    const int64_t mono_after = mono_s();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int64_t t = 0, tv = 0, rt = 0, utc = 0, mono = 0;
    int year = 0;
    size_t bits = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(),
                          "time %" SCNd64 " gettimeofday %" SCNd64 " clock_gettime %" SCNd64 " timespec_get %" SCNd64
                          " localtime-year %d monotonic %" SCNd64 " time_t-bits %zu",
                          &t, &tv, &rt, &utc, &year, &mono, &bits),
              7)
        << r.out;
    for (int64_t seen : {t, tv, rt, utc}) {
      EXPECT_GE(seen, before);
      EXPECT_LE(seen, after);
    }
    const time_t when = static_cast<time_t>(t);
    tm local{};
    localtime_r(&when, &local);
    EXPECT_EQ(year, local.tm_year + 1900);
    EXPECT_GE(mono, mono_before);
    EXPECT_LE(mono, mono_after);
  }
}

// Where a program sits in the wait when the step comes: after its deadline was taken.
void wait_for_line(Child& c, std::string& out) {
  while (out.find("waiting\n") == std::string::npos) {
    if (!c.read_some(out, std::chrono::seconds(60))) return;
  }
}

struct Waited {
  std::string result;
  int64_t ms = -1;
};

Waited wait_across_step(const char* path, const std::string& kind, int seconds, int64_t step_s) {
  Child probe({"orva-clock-probe", kind, std::to_string(seconds)});
  std::string out;
  wait_for_line(probe, out);
  if (out.find("waiting\n") == std::string::npos) return {"no wait: " + out, -1};
  cc::step(path, step_s * cc::kNsPerSec);
  const auto r = probe.finish(std::chrono::seconds(120));
  out += r.out;
  char result[32] = {};
  Waited w;
  const size_t at = out.find("done ");
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "done %31s %" SCNd64, result, &w.ms) != 2)
    return {"no result: " + out + r.err, -1};
  w.result = result;
  return w;
}

// A real-time deadline is a time of the camera's clock: a step forward past it ends the wait at
// once, a step back makes it longer by the step, as the camera's kernel does.
TEST_F(CameraClockTest, RealTimeDeadlinesFollowTheStep) {
  const char* kinds[] = {"sem", "sem-clock", "cond", "cond-clock", "mutex", "sleep"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string expired = std::string(kind) == "sleep" ? "0" : "ETIMEDOUT";
    ASSERT_TRUE(cc::set_offset(path_, 0));
    const Waited forward = wait_across_step(path_, kind, 20, kTenYears);
    EXPECT_EQ(forward.result, expired);
    EXPECT_GE(forward.ms, 0);
    EXPECT_LT(forward.ms, 10000) << "a deadline ten years back did not end the wait";

    ASSERT_TRUE(cc::set_offset(path_, 0));
    const Waited back = wait_across_step(path_, kind, 1, -1);
    EXPECT_EQ(back.result, expired);
    EXPECT_GE(back.ms, 1500) << "the step back did not move the deadline";
    EXPECT_LT(back.ms, 20000);
  }
}

// A wait on the monotonic clock ends on time whatever the camera's clock does.
TEST_F(CameraClockTest, MonotonicDeadlinesIgnoreTheStep) {
  for (int64_t step : {-kHour, kTenYears}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(cc::set_offset(path_, 0));
    const Waited w = wait_across_step(path_, "cond-mono", 2, step);
    EXPECT_EQ(w.result, "ETIMEDOUT");
    EXPECT_GE(w.ms, 1900);
    EXPECT_LT(w.ms, 20000);
  }
}

}  // namespace
