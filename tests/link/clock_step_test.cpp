// Steps of the camera's clock (a datalogger correcting it: back an hour, or ten years on) during
// sornet's waits: a transfer's response time-out, a please-wait, a configuration period and the
// worker's waits each end on time and do what they would have done without the step. sornet runs on
// the link's own time (moved only while the test pumps the line), so the waits cost no real time.
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "clock/camera_clock.h"
#include "pumped_session.h"

using namespace transfer_test;

namespace {

namespace cc = sim::camera_clock;
using link_test::seconds_between;
using link_test::Session;
using std::chrono::seconds;

constexpr int64_t kHour = 3600;
constexpr int64_t kTenYears = 3653 * 86400;

struct Step {
  const char* legend;
  int64_t seconds;
};
constexpr Step kSteps[] = {{"back an hour", -kHour}, {"ten years on", kTenYears}};

class LinkClockStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = cc::path_from_env();
    ASSERT_NE(clock_, nullptr) << "runs inside the simulated camera";
    ASSERT_TRUE(cc::set_offset(clock_, 0));
    base_settings();
  }
  void TearDown() override {
    if (clock_ != nullptr) cc::set_offset(clock_, 0);
  }
  void step(int64_t s) { ASSERT_TRUE(cc::step(clock_, s * cc::kNsPerSec)); }
  const char* clock_ = nullptr;
};

const char* const kFileSend = "rx file-send .* offset=0 ";

// A chunk left unacknowledged is sent again at the 3 s response time-out.
TEST_F(LinkClockStepTest, TransferResendsOnTime) {
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.legend);
    ASSERT_TRUE(cc::set_offset(clock_, 0));
    dl::Options opt;
    opt.drop_acks = 1;
    Session link(opt, {}, Time::link);
    ASSERT_TRUE(link.ready());
    const std::string file = make_file("resend.jpg", 2000);
    test_support::Child req = link.request(file, "resend.jpg");
    const auto first = link.until_event(kFileSend);
    ASSERT_TRUE(first.has_value());
    step(s.seconds);
    const auto again = link.until_event(kFileSend, link.event_count());
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(seconds_between(*first, *again), 1.5);  // polled in whole seconds: 2 to 3 s
    EXPECT_LT(seconds_between(*first, *again), 10.0);
    const auto done = link.finish(req);
    EXPECT_EQ(done.out.rfind(status_line(0), 0), 0u) << done.out;
    EXPECT_EQ(link_test::read_file(store_dir() + "/0002_resend.jpg"), link_test::read_file(file));
  }
}

// A please-wait of 3 s puts the chunk's resend off to 5 s after it.
TEST_F(LinkClockStepTest, PleaseWaitHoldsTheResendForItsTime) {
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.legend);
    ASSERT_TRUE(cc::set_offset(clock_, 0));
    dl::Options opt;
    opt.silence = 1;
    Session link(opt, {}, Time::link);
    ASSERT_TRUE(link.ready());
    const std::string file = make_file("wait.jpg", 600);
    test_support::Child req = link.request(file, "wait.jpg");
    ASSERT_TRUE(link.until_event(kFileSend).has_value());
    link.logger().send(dl::message_header(1, 2, 161), {3});
    const double asked = link.now();
    step(s.seconds);
    const auto again = link.until_event(kFileSend, link.event_count());
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(seconds_between(asked, *again), 4.0);
    EXPECT_LT(seconds_between(asked, *again), 12.0);
    const auto done = link.finish(req);
    EXPECT_EQ(done.out.rfind(status_line(0), 0), 0u) << done.out;
    EXPECT_EQ(link_test::read_file(store_dir() + "/0002_wait.jpg"), link_test::read_file(file));
  }
}

// The worker's waits: for a transfer's time limit (1 KiB at factor 2 + 2 s base: 4 s) against a
// datalogger that never answers, and for the clock synchronisation after a transfer (its 2-minute
// wait shortened to 4 s) against one that never answers the clock request.
TEST_F(LinkClockStepTest, WorkerWaitsEndOnTime) {
  struct Case {
    const char* legend;
    uint8_t clock_sync;
    void (*fault)(dl::Options&);
    const char* env;
    const char* step_at;  // the event after which the clock is stepped
    int status;
  };
  const Case cases[] = {
      {"transfer time limit", 0, [](dl::Options& o) { o.silence = 1000; }, "ORVA_TEST_TRANSFER_BASE_S=2", kFileSend, 5},
      {"synchronisation wait", 1, [](dl::Options& o) { o.answer_clock = false; }, "ORVA_TEST_LINK_WAIT_S=4",
       "rx clock-request", 6},
  };
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs232baudrate), 1));
  for (const Case& c : cases) {
    for (const Step& s : kSteps) {
      SCOPED_TRACE(std::string(c.legend) + ", " + s.legend);
      ASSERT_TRUE(cc::set_offset(clock_, 0));
      base_settings(c.clock_sync);
      dl::Options opt;
      c.fault(opt);
      Session link(opt, {c.env}, Time::link);
      ASSERT_TRUE(link.ready());
      const std::string file = make_file("worker.jpg", 1024);
      test_support::Child req = link.request(file, "worker.jpg");
      const auto at = link.until_event(c.step_at);
      ASSERT_TRUE(at.has_value());
      step(s.seconds);
      const auto done = link.finish(req);
      const double took = seconds_between(*at, link.now());
      EXPECT_EQ(done.out.rfind(status_line(c.status), 0), 0u) << done.out;
      EXPECT_GE(took, 2.5);
      EXPECT_LT(took, 20.0);
    }
  }
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs232baudrate), 0));
}

// A configuration period keeps a new transfer from starting for its 40 s, through a step back and
// then one ten years on.
TEST_F(LinkClockStepTest, ConfigurationPeriodLastsItsFortySeconds) {
  Session link(dl::Options{}, {}, Time::link);
  ASSERT_TRUE(link.ready());
  // Reads setting 31: an answered configuration message, which opens the period.
  link.logger().send_wire(dl::wire({0xF0, 15, 55, 0, 0, 0x00, 0x1F, 0x00, 0x1F}));
  auto reply = link.logger().wait_for([](const dl::Frame& r) { return r.signature_ok && r.bytes[1] == (15 | 0x80); },
                                      seconds(10));
  ASSERT_TRUE(reply.has_value());
  const double start = link.now();
  step(-kHour);
  const std::string file = make_file("period.jpg", 600);
  test_support::Child req = link.request(file, "period.jpg");
  link.pump_for(seconds(2));
  step(kHour + kTenYears);
  const auto first = link.until_event(kFileSend, 0, seconds(120));
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(seconds_between(start, *first), 35.0) << "the period ended early";
  EXPECT_LT(seconds_between(start, *first), 70.0);
  const auto done = link.finish(req);
  EXPECT_EQ(done.out.rfind(status_line(0), 0), 0u) << done.out;
}

}  // namespace
