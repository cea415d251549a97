// Image pipe client over a stand-in pipe: the conversion passes, the gamma sent with each, and the
// bounds on the output-buffer table and on the copy out of buffer 0.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capture/ipipe.h"
#include "fake_devices.h"

namespace {

// Runs the image pipe client against a FakePipe that logs conversions and gamma records and grants
// a chosen number of buffers. Each test sets the fake's knobs before initIpipe, because buffers
// are requested and queried there, then converts or copies and inspects the log. The fake outlives
// the swap that plugs it in, as it is declared first.
class IpipeDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(si.get(), 0, sizeof *si);
    std::memset(sl.get(), 0, sizeof *sl);
    sl->sensor_mode = 1;
    inputs = {si.get(), sl.get(), false};
  }
  StillMemRequest request(uint32_t w, uint32_t h) { return StillMemRequest{0x82000000u, 0, 0, w, h, w * h * 2}; }
  FakePipe pipe;
  DeviceSwap swap{kIpipeDevice, &pipe};
  ImagePipe ipipe;
  IpipeInputs inputs;
  std::unique_ptr<sysinfo_t> si = std::make_unique<sysinfo_t>();
  std::unique_ptr<sysinfo_local_t> sl = std::make_unique<sysinfo_local_t>();
};

TEST_F(IpipeDeviceTest, WideFramesTakeTwoHalfLinePasses) {
  struct Case {
    uint32_t w;
    size_t passes;
  };
  // legend: width -> conversion passes; the second pass starts width bytes (half a line) further
  for (Case c : {Case{2592, 2}, Case{1346, 2}, Case{1344, 1}, Case{640, 1}}) {
    // The fake is shared by all widths and its log only grows, so each case starts it afresh.
    pipe.conversions.clear();
    StillMemRequest r = request(c.w, 16);
    ASSERT_EQ(initIpipe(ipipe, &r, inputs), 0);
    ASSERT_EQ(DoIpipe(ipipe, &r), 0);
    ASSERT_EQ(pipe.conversions.size(), c.passes) << c.w;
    const IpipeConvert& first = pipe.conversions[0];
    EXPECT_EQ(first.in.index, -1);
    EXPECT_EQ(first.in.phys_addr, 0x82000000u);
    EXPECT_EQ(first.in.size, c.w * 16 * 2);
    EXPECT_EQ(first.out.phys_addr, 0u) << "output buffer 0's offset";
    if (c.passes == 2) {
      // At width 2592 a line holds 5184 bytes, so half a line is 2592 bytes, the same number as
      // the width. Input and output both move by it, while the input size stays that of the whole
      // frame.
      EXPECT_EQ(pipe.conversions[1].in.phys_addr, 0x82000000u + c.w);
      EXPECT_EQ(pipe.conversions[1].out.phys_addr, c.w);
      EXPECT_EQ(pipe.conversions[1].in.size, first.in.size);
    }
    closeIpipe(ipipe);
  }
}

TEST_F(IpipeDeviceTest, GammaCurveOrPresetWithEachConversion) {
  StillMemRequest r = request(640, 16);
  ASSERT_EQ(initIpipe(ipipe, &r, inputs), 0);
  ASSERT_EQ(DoIpipe(ipipe, &r), 0);
  // The flag is changed on the open pipe without a new initIpipe, which shows that DoIpipe picks
  // the gamma afresh at each conversion.
  ipipe.inputs.ndvi = true;
  ASSERT_EQ(DoIpipe(ipipe, &r), 0);
  ASSERT_EQ(pipe.gamma_headers.size(), 2u);
  // The fake packs header words 0, 3 and 4 into successive bytes, so a last word of 3 lands in the
  // third byte.
  EXPECT_EQ(pipe.gamma_headers[0], 0x030000u) << "computed record: 0, 0, 0, 0, 3";
  EXPECT_EQ(pipe.gamma_headers[1], 0x030101u) << "preset 1: 1, 1, 1, 1, 3";
  EXPECT_EQ(pipe.first_entries[0].slope, 45) << "curve 0.5 starts at 45";
  EXPECT_EQ(pipe.first_entries[1].slope, 62) << "preset curve 0.45 starts at 62";
}

TEST_F(IpipeDeviceTest, OutputTableKeepsAtMostThreeBuffers) {
  // legend: buffers granted -> buffers queried and mapped
  for (auto [granted, mapped] : {std::pair{1u, 1}, std::pair{2u, 2}, std::pair{7u, 3}}) {
    pipe.grant_count = granted;
    pipe.querybuf_calls = 0;
    StillMemRequest r = request(64, 16);
    ASSERT_EQ(initIpipe(ipipe, &r, inputs), 0) << granted;
    EXPECT_EQ(pipe.querybuf_calls, mapped) << granted;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(getIpipeBuffer(ipipe, i) != nullptr, i < mapped) << granted << " " << i;
    // Index 3 is past the table and gives null even when seven buffers were granted.
    EXPECT_EQ(getIpipeBuffer(ipipe, 3), nullptr);
    std::vector<uint8_t> out(r.size);
    EXPECT_EQ(ipipeToBuffer(ipipe, &r, out.data()), 0) << "buffer 0 is enough";
    closeIpipe(ipipe);
  }
  pipe.grant_count = 0;
  StillMemRequest r = request(64, 16);
  EXPECT_EQ(initIpipe(ipipe, &r, inputs), -1) << "no buffer to convert into";
}

TEST_F(IpipeDeviceTest, CopyNeverReadsPastOutputBufferZero) {
  StillMemRequest r = request(64, 16);
  // The frame needs 64 * 16 * 2 = 2048 bytes and the buffer reports 2046, so the copy is refused
  // with -1.
  pipe.buffer_length = r.size - 2;
  ASSERT_EQ(initIpipe(ipipe, &r, inputs), 0);
  std::vector<uint8_t> out(r.size);
  EXPECT_EQ(ipipeToBuffer(ipipe, &r, out.data()), -1);
}

}  // namespace
