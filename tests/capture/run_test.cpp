// The run object's tear-down: the image pipe before the capture device, each once, and the exit
// status a failed close of the capture device gives.
#include "capture/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture_device.h"
#include "fake_devices.h"

namespace {

class RunTearDownTest : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(sl.get(), 0, sizeof *sl);
    sl->sensor_mode = 1;
    video.closes = &closes;
    pipe.closes = &closes;
    run = std::make_unique<SnapwrightRun>();
    ASSERT_EQ(run->video.open(kVideoDevice, O_RDWR | O_NONBLOCK), 0);
    StillMemRequest r{0x82000000u, 0, 0, 64, 16, 64 * 16 * 2};
    ASSERT_EQ(initIpipe(run->pipe, &r, {nullptr, sl.get(), false}), 0);
    run->raw = FrameBuffer(static_cast<uint8_t*>(std::malloc(16)));
  }
  std::vector<const char*> closes;
  FakeVideo video;
  FakePipe pipe;
  DeviceSwap video_swap{kVideoDevice, &video};
  DeviceSwap pipe_swap{kIpipeDevice, &pipe};
  std::unique_ptr<sysinfo_local_t> sl = std::make_unique<sysinfo_local_t>();
  std::unique_ptr<SnapwrightRun> run;
};

TEST_F(RunTearDownTest, ReleasesEverythingOnceInTheDriversOrder) {
  EXPECT_EQ(run->tearDown(-1, false), -1) << "the run's result passes through";
  EXPECT_EQ(closes, (std::vector<const char*>{"pipe", "video"}));
  EXPECT_FALSE(run->video.is_open());
  EXPECT_FALSE(run->pipe.fd.is_open());
  EXPECT_EQ(getIpipeBuffer(run->pipe, 0), nullptr);
  EXPECT_EQ(run->raw, nullptr);
  EXPECT_EQ(run->tearDown(0, false), 0) << "a second tear-down does nothing";
  run.reset();
  EXPECT_EQ(closes.size(), 2u) << "nor does the destructor after it";
}

TEST_F(RunTearDownTest, FailedCloseOfTheCaptureDeviceGivesStatusOne) {
  video.close_fails = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run->tearDown(0, false), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "close error 5, Input/output error\n");
  EXPECT_FALSE(run->video.is_open());
}

TEST_F(RunTearDownTest, DestructorReleasesARunThatNeverReachedTearDown) {
  run.reset();
  EXPECT_EQ(closes, (std::vector<const char*>{"pipe", "video"}));
}

}  // namespace
