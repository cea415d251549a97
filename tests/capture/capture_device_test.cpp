// Raw capture device requests over a stand-in driver: raw grabs with their five attempts and the
// release of the kernel buffer.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <vector>

#include "capture/capture_device.h"
#include "fake_devices.h"

namespace {

// Runs grabRawFrame and releaseStillBuffer against a scripted FakeVideo and compares their results
// with the requests it recorded. The swap is declared after the fake and before the descriptor, so
// the path is plugged in before SetUp opens it, and unwinding runs the other way round. The last
// test needs no device and reads words straight from the table of mode images.
class CaptureDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fd.open("/dev/video0", O_RDWR | O_NONBLOCK), 0);
    request = StillMemRequest{0x82000000u, 0, dm355_user_addr(user.data()), 4, 2, 16};
  }
  FakeVideo video;
  DeviceSwap swap{"/dev/video0", &video};
  DeviceFd fd;
  std::vector<uint8_t> user = std::vector<uint8_t>(16), dest = std::vector<uint8_t>(16);
  StillMemRequest request{};
};

TEST_F(CaptureDeviceTest, GrabTriesFiveTimesIntoTheDestination) {
  // legend: failing start-capture requests -> result, requests sent
  const std::pair<int, std::pair<int, size_t>> cases[] = {{0, {0, 1}}, {4, {0, 5}}, {5, {-1, 5}}, {9, {-1, 5}}};
  const uint32_t user_word = request.user_buf;
  for (auto [failures, want] : cases) {
    // The fake counts this down by one per failed request. With 4 the fifth attempt succeeds,
    // while with 5 or 9 all five fail and the call gives -1.
    video.start_failures = failures;
    video.start_user.clear();
    EXPECT_EQ(grabRawFrame(fd, &request, dest.data()), want.first) << failures;
    EXPECT_EQ(video.start_user.size(), want.second) << failures;
    for (uint32_t word : video.start_user) EXPECT_EQ(word, dm355_user_addr(dest.data()));
    EXPECT_EQ(request.user_buf, user_word) << "user buffer restored";
  }
}

TEST_F(CaptureDeviceTest, ReleaseSendsOnlyWhileABufferIsHeld) {
  EXPECT_EQ(releaseStillBuffer(fd, &request), 0);
  EXPECT_EQ(releaseStillBuffer(fd, &request), 0);
  EXPECT_EQ(video.dealloc_calls, 1);
  // The first release cleared the address, which is why the second sent nothing. Setting it again
  // makes the request hold a buffer, so the failing release really reaches the driver.
  request.phys_addr = 0x82000000u;
  video.dealloc_fails = true;
  EXPECT_EQ(releaseStillBuffer(fd, &request), -1);
  EXPECT_EQ(request.phys_addr, 0u) << "cleared even when the release fails";
  EXPECT_EQ(releaseStillBuffer(fd, &request), 0);
  EXPECT_EQ(video.dealloc_calls, 2);
}

TEST(CcdcImages, ModeWordsOfTheTable) {
  // legend: byte offset -> words of modes 0, 1, 2
  const std::pair<size_t, std::array<uint32_t, 3>> want[] = {
      {8, {1, 8, 0}},          {16, {2592, 2597, 720}}, {40, {0, 0x01000100, 0x01000100}},
      {108, {750, 0, 208}},    {4676, {1279, 1279, 0}}, {4760, {0x00010101, 0x00010101, 0}},
      {4936, {2, 2, 0}},       {4, {0, 0, 0}},          {5188, {0, 0, 0}},
  };
  for (auto& [off, words] : want)
    for (int m = 0; m < 3; ++m) EXPECT_EQ(ccdc_word(ccdcRawConfigImage(m), off), words[m]) << off << " mode " << m;
}

}  // namespace
