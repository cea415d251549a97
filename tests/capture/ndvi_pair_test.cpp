// The infrared-cut filter switch and the NDVI frame pair over stand-in capture and lens devices:
// order of the requests, the filter state left behind, and every way the pair can fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture_device.h"
#include "capture/ir_filter.h"
#include "capture/quarrick_aew.h"
#include "capture/run.h"
#include "fake_devices.h"
#include "platform/an41908a.h"

namespace {

// Stand-in lens driver: the filter requests it is sent, and opens that fail on demand.
class FakeLens : public platform_sim::Device {
 public:
  std::vector<uintptr_t> states;  // argument of each filter request
  int opens = 0;
  int fail_open_from = 0;  // the open with this number (1 = first) and every later one fail; 0: none
  int open(const char*, int) override {
    ++opens;
    if (fail_open_from != 0 && opens >= fail_open_from) return -ENOENT;
    int fd = eventfd(0, EFD_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int ioctl(int, unsigned long request, void* arg) override {
    if (request != AN41908A_IRCUT_SET) return -ENOTTY;
    states.push_back(reinterpret_cast<uintptr_t>(arg));
    return 0;
  }
  int state() const { return states.empty() ? -1 : static_cast<int>(states.back()); }
};

int64_t g_now = 0;  // tenths of a second
const AewClock kFastClock{[] { return g_now / 10; }, [] { ++g_now; }};

constexpr uint32_t kW = 8, kH = 4, kSize = kW * kH * 2;

class NdviPair : public testing::Test {
 protected:
  void SetUp() override {
    aewSetClock(&kFastClock);
    std::memset(local.get(), 0, sizeof *local);
    local->exposure_done = 1;  // settled and released by the camera's peers
    run.sysinfo_local = local.get();
    ASSERT_EQ(run.video.open(kVideoDevice, O_RDWR | O_NONBLOCK), 0);
    run.second.reset(static_cast<uint8_t*>(std::malloc(kSize)));
    run.raw.reset(static_cast<uint8_t*>(std::malloc(kSize)));
    run.request = {0, 0, dm355_user_addr(run.raw.get()), kW, kH, kSize};
    video.regs[0x3503] = 0x00;
    video.regs[0x5001] = 0x83;
    video.statuses = {{1200, 32, 70, {}}};
  }
  void TearDown() override { aewSetClock(nullptr); }

  int count(unsigned long request) const {
    int n = 0;
    for (unsigned long r : video.requests) n += r == request;
    return n;
  }

  FakeVideo video;
  DeviceSwap video_swap{kVideoDevice, &video};
  FakeLens lens;
  DeviceSwap lens_swap{kLensDevice, &lens};
  std::unique_ptr<sysinfo_local_t> local = std::make_unique<sysinfo_local_t>();
  SnapwrightRun run;
};

constexpr unsigned long kBegin = STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN;
constexpr unsigned long kEnd = STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END;
constexpr unsigned long kStart = STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE;

TEST_F(NdviPair, OneFrameInEachFilterStateAtAHeldExposure) {
  ASSERT_EQ(captureNdviPair(run), 0);
  EXPECT_EQ(lens.states, (std::vector<uintptr_t>{0, 1}));
  EXPECT_EQ(lens.opens, 2) << "the lens is opened for each switch only";
  // Frame 1 into the second buffer, frame 2 into the raw buffer (the request's user buffer, which
  // the image pipe is fed from), between one begin and one end.
  EXPECT_EQ(video.start_user, (std::vector<uint32_t>{dm355_user_addr(run.second.get()),
                                                     dm355_user_addr(run.raw.get())}));
  EXPECT_EQ(run.request.user_buf, dm355_user_addr(run.raw.get()));
  std::vector<unsigned long> series;
  for (unsigned long r : video.requests)
    if (r == kBegin || r == kEnd || r == kStart) series.push_back(r);
  EXPECT_EQ(series, (std::vector<unsigned long>{kBegin, kStart, kStart, kEnd}));
  // Manual exposure and gain, so both frames share them.
  EXPECT_EQ(video.regs[0x3503], 0x03);
  EXPECT_EQ(video.regs[0x5001], 0x82);
}

TEST_F(NdviPair, LensAbsentTakesNoFrame) {
  lens.fail_open_from = 1;
  EXPECT_EQ(switchIrFilter(0), -1);
  EXPECT_EQ(captureNdviPair(run), -1);
  EXPECT_EQ(count(kBegin), 0);
  EXPECT_EQ(count(kStart), 0);
  EXPECT_TRUE(lens.states.empty());
}

TEST_F(NdviPair, ExposureNeverReleasedGivesUpAfterTheTimeOutWithoutAFrame) {
  local->exposure_done = 0;
  local->exposure_go = 0;  // settles, but no peer releases it
  g_now = 0;
  EXPECT_EQ(captureNdviPair(run), -1);
  EXPECT_GE(g_now, 290) << "waited the 30 seconds";
  EXPECT_EQ(count(kBegin), 0);
  EXPECT_EQ(count(kStart), 0);
  EXPECT_EQ(lens.state(), 0) << "the filter stays out";
}

TEST_F(NdviPair, FrameOneFailingEndsTheSeriesOnceAndLeavesTheFilterOut) {
  video.start_failures = 5;  // all attempts of the first grab
  EXPECT_EQ(captureNdviPair(run), -1);
  EXPECT_EQ(count(kBegin), 1);
  EXPECT_EQ(count(kEnd), 1);
  EXPECT_EQ(count(kStart), 5);
  EXPECT_EQ(lens.state(), 0);
}

TEST_F(NdviPair, SecondSwitchFailingStillEndsTheSeries) {
  lens.fail_open_from = 2;
  EXPECT_EQ(captureNdviPair(run), -1);
  EXPECT_EQ(count(kStart), 1) << "only frame 1";
  EXPECT_EQ(count(kEnd), 1);
  EXPECT_EQ(lens.state(), 0);
}

}  // namespace
