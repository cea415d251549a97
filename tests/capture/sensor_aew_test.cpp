// Sensor controls and exposure settling over a stand-in capture device.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <memory>

#include "capture/capture_device.h"
#include "capture/quarrick_aew.h"
#include "capture/sensor.h"
#include "fake_devices.h"

namespace {

using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

class SensorTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fd.open("/dev/video0", O_RDWR | O_NONBLOCK), 0); }
  FakeVideo video;
  DeviceSwap swap{"/dev/video0", &video};
  DeviceFd fd;
};

TEST_F(SensorTest, GainsAndExposureAreSplitOverTheirRegisters) {
  sensorSetWbGains(fd, 0x1ABC, 0x0123, 0x0FFF);
  EXPECT_EQ(video.writes, (Writes{{0x3400, 0x0A}, {0x3401, 0xBC}, {0x3402, 0x01}, {0x3403, 0x23},
                                  {0x3404, 0x0F}, {0x3405, 0xFF}}));
  video.writes.clear();
  sensorSetExposure(fd, 0x123456, 0x1FF);
  EXPECT_EQ(video.writes, (Writes{{0x3500, 0x02}, {0x3501, 0x34}, {0x3502, 0x56}, {0x350B, 0xFF}}));
}

TEST_F(SensorTest, ReadsOnlyTheGainsAsked) {
  video.regs[0x3402] = 0x01;
  video.regs[0x3403] = 0x23;
  uint16_t green = 0;
  sensorGetWbGains(fd, nullptr, &green, nullptr);
  EXPECT_EQ(green, 0x0123);
  EXPECT_EQ(video.reads, (std::vector<uint16_t>{0x3402, 0x3403}));
}

TEST_F(SensorTest, ManualModeSetsAndClearsItsBits) {
  video.regs[0x3503] = 0x00;
  video.regs[0x5001] = 0x83;
  EXPECT_EQ(sensorManualMode(fd), 0);
  EXPECT_EQ(video.regs[0x3503], 0x03);
  EXPECT_EQ(video.regs[0x5001], 0x82);
}

TEST_F(SensorTest, FailedStatusLeavesOutputsAlone) {
  video.status_fails = true;
  int32_t e = 11, g = 22, b = 33;
  EXPECT_EQ(sensorGetStatus(fd, &e, &g, &b), -1);
  EXPECT_EQ(e, 11);
  EXPECT_EQ(g, 22);
  EXPECT_EQ(b, 33);
  video.status_fails = false;
  video.statuses = {{100, 7, 70, {}}};
  EXPECT_EQ(sensorGetStatus(fd, &e, nullptr, &b), 0);
  EXPECT_EQ(e, 100);
  EXPECT_EQ(g, 22);
  EXPECT_EQ(b, 70);
}

// ---- exposure settling ------------------------------------------------------------------------------

int64_t g_fake_now = 0;
int g_pauses = 0;
int64_t fakeNow() { return g_fake_now / 10; }  // tenths of a second
void fakePause() {
  ++g_pauses;
  ++g_fake_now;
}
const AewClock kFakeClock{fakeNow, fakePause};

class SettleTest : public SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    std::memset(local.get(), 0, sizeof *local);
    g_fake_now = 1000 * 10;
    g_pauses = 0;
    aewSetClock(&kFakeClock);
  }
  void TearDown() override {
    aewSetClock(nullptr);
    SensorTest::TearDown();
  }
  std::unique_ptr<sysinfo_local_t> local = std::make_unique<sysinfo_local_t>();
};

TEST_F(SettleTest, BrightnessWindowEdges) {
  // legend: brightness of a first reading (exposure changing) -> check result with exposure_go 0
  const std::pair<int32_t, int> cases[] = {{63, 2}, {64, 1}, {70, 1}, {76, 1}, {77, 2}};
  for (auto [brightness, want] : cases) {
    std::memset(local.get(), 0, sizeof *local);
    video.statuses = {{500, 10, brightness, {}}};
    EXPECT_EQ(checkExposure(fd, local.get()), want) << brightness;
    EXPECT_EQ(local->sensor_brightness, brightness);
    EXPECT_EQ(local->exposure_stable, want == 1 ? 1 : 0) << brightness;
  }
}

TEST_F(SettleTest, FifthUnchangedReadingSettlesOutsideTheWindow) {
  local->sensor_exposure_prev = 500;
  local->sensor_gain_prev = 10;
  video.statuses = {{500, 10, 30, {}}};
  video.regs[0x3400] = 0x01;
  video.regs[0x3401] = 0xA0;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(checkExposure(fd, local.get()), kExposureSettling) << i;
    EXPECT_EQ(local->exposure_stable_count, i);
  }
  EXPECT_EQ(checkExposure(fd, local.get()), kExposureNotReleased);
  EXPECT_EQ(local->exposure_stable, 1);
  EXPECT_EQ(local->exposure_stable_count, 0);
  EXPECT_EQ(local->sensor_red_gain, 0x1A0u);
  // Once stable no new reading is taken; exposure_go releases it.
  local->exposure_go = 1;
  EXPECT_EQ(checkExposure(fd, local.get()), kExposureSettled);
  EXPECT_EQ(local->exposure_done, 1);
  EXPECT_EQ(video.status_calls, 5);
}

TEST_F(SettleTest, ChangingExposureResetsTheCount) {
  video.statuses = {{500, 10, 30, {}}, {500, 10, 30, {}}, {501, 10, 30, {}}, {501, 10, 30, {}}};
  const int want[] = {0, 1, 0, 1};
  for (int c : want) {
    EXPECT_EQ(checkExposure(fd, local.get()), kExposureSettling);
    EXPECT_EQ(local->exposure_stable_count, c);
  }
}

TEST_F(SettleTest, DoneBeforeTheRunSkipsTheSensor) {
  local->exposure_done = 1;
  EXPECT_EQ(waitExposure(fd, local.get(), 0), 0);
  EXPECT_EQ(video.status_calls, 0);
  EXPECT_EQ(g_pauses, 0);
}

TEST_F(SettleTest, LevelOneReturnsOnceSettledWithoutRelease) {
  video.statuses = {{500, 10, 20, {}}, {600, 12, 40, {}}, {650, 12, 70, {}}};
  EXPECT_EQ(waitExposure(fd, local.get(), 1), 0);
  EXPECT_EQ(g_pauses, 2);
  EXPECT_EQ(local->exposure_done, 0);
}

TEST_F(SettleTest, LevelZeroTimesOutAfterThirtySecondsWithoutRelease) {
  video.statuses = {{500, 10, 70, {}}};
  EXPECT_EQ(waitExposure(fd, local.get(), 0), 1);
  EXPECT_EQ(g_pauses, 300);
  EXPECT_EQ(video.status_calls, 1);
  EXPECT_EQ(local->exposure_done, 0);
}

}  // namespace
