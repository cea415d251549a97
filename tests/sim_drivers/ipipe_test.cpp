// Simulated image pipe: records as the program sends them, the conversion, one or two passes.
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "drivers/physmem/physmem.h"
#include "helpers.h"
#include "platform/dm355_ipipe.h"

namespace {

using simtest::Faults;
using simtest::Node;

// The parameter words the program sets for a frame (sensor mode 1), with an identity pipeline.
IpipeParams params_for(uint32_t w, uint32_t h, bool split) {
  // Zeroed first, so words not set here, such as the table addresses, are 0.
  IpipeParams p{};
  // Offsets are in bytes and each word takes four, hence the 4 * i steps below. The output pitch
  // is rounded up to 32 bytes: w = 1400 gives 2800, then 2816. A half pass reads 32 columns more
  // than it writes, 0 to 731 for output columns 0 to 699.
  auto set = [&](size_t off, int32_t v) { ipipe_word(p, off) = v; };
  set(IPIPE_PARAM_WIDTH, static_cast<int32_t>(w));
  set(IPIPE_PARAM_HEIGHT, static_cast<int32_t>(h));
  set(IPIPE_PARAM_OUTPUT_PITCH, static_cast<int32_t>((2 * w + 31) / 32 * 32));
  set(IPIPE_PARAM_LAST_LINE, static_cast<int32_t>(h - 1));
  set(IPIPE_PARAM_LAST_INPUT_COLUMN, static_cast<int32_t>(split ? w / 2 + 31 : w - 1));
  set(IPIPE_PARAM_LAST_OUTPUT_COLUMN, static_cast<int32_t>(split ? w / 2 - 1 : w - 1));
  // The four positions carry four different values; the driver refuses a record that repeats one
  // in the wrong place, as the bad_pattern case shows.
  const int32_t pattern[4] = {1, 0, 3, 2};
  for (size_t i = 0; i < 4; ++i) set(IPIPE_PARAM_MOSAIC + 4 * i, pattern[i]);
  set(IPIPE_PARAM_DIGITAL_GAIN, 256);
  // Gains are in 1/256 units, so 256 leaves the sample unchanged and 512 doubles it.
  for (size_t i = 0; i < 4; ++i) set(IPIPE_PARAM_WB_GAINS + 4 * i, 256);
  // The matrix is nine words in row order, so steps of 16 bytes hit words 0, 4 and 8, the
  // diagonal.
  for (size_t i = 0; i < 3; ++i) set(IPIPE_PARAM_COLOUR_MATRIX + 16 * i, 256);  // identity matrix
  // The first row sums to 256, so a grey of 128 keeps its level in Y.
  const int32_t yuv[12] = {77, 150, 29, 980, 940, 128, 128, 917, 1003, 0, 128, 128};
  for (size_t i = 0; i < 12; ++i) set(IPIPE_PARAM_YCBCR_MATRIX + 4 * i, yuv[i]);
  return p;
}

// Coefficients are truncated to 1/256 units and kept as 12-bit two's complement: 1.6095 becomes
// 412, and -0.7108 becomes -181, stored as 4096 - 181 = 3915.
void set_matrix(IpipeParams& p, const double m[9]) {
  for (size_t i = 0; i < 9; ++i)
    ipipe_word(p, IPIPE_PARAM_COLOUR_MATRIX + 4 * i) = static_cast<int32_t>(m[i] * 256) & 0xFFF;
}

// The tables are filled even when bypass is set, so a bypassed curve that was applied by mistake
// would show in the picture.
IpipeGamma gamma_curve(double exponent, bool bypass) {
  IpipeGamma g{};
  g.header[4] = 3;
  for (int c = 0; c < 3; ++c) g.header[c] = bypass ? 1 : 0;
  int prev = 0;
  for (size_t i = 0; i < IPIPE_GAMMA_ENTRIES; ++i) {
    int v = static_cast<int>(std::pow((i + 1) / 512.0, exponent) * 1024);
    // An entry holds the step to the next point and the value it starts from. For exponent 0.5 the
    // first two are {45, 0} and {19, 45}, since the curve passes through 45 and 64.
    for (auto& t : g.table) t[i] = {static_cast<int16_t>(v - prev), static_cast<int16_t>(prev)};
    prev = v;
  }
  return g;
}

// Input frames are allocated by the test and recorded in blocks, which TearDown frees. Output
// buffers are requested from the driver and are not recorded there.
class Pipe : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on an unopened
  // device.
  void SetUp() override { ASSERT_GE(pipe.fd(), 0); }
  void TearDown() override {
    for (uint32_t a : blocks) simhw::phys_free(a);
  }

  // A raw frame in physical memory, as the capture driver leaves it.
  uint32_t frame(uint32_t w, uint32_t h, const std::vector<uint16_t>& samples) {
    // Samples take 16 bits each, so the vector must hold at least w * h of them.
    uint32_t a = simhw::phys_alloc(w * h * 2);
    blocks.push_back(a);
    std::memcpy(simhw::phys_span(a, w * h * 2), samples.data(), w * h * 2);
    return a;
  }
  // Requests two buffers and returns the offset of the first, which is its physical address and
  // can be passed straight to convert.
  uint32_t out_buffer(uint32_t w, uint32_t h) {
    IpipeReqBufs rb{IPIPE_BUF_OUTPUT, w * h * 2, 2};
    EXPECT_EQ(pipe.ioctl(IPIPE_REQBUF, &rb), 0);
    IpipeBuffer qb{0, IPIPE_BUF_OUTPUT, 0, 0};
    EXPECT_EQ(pipe.ioctl(IPIPE_QUERYBUF, &qb), 0);
    return qb.offset;
  }
  int convert(uint32_t in, uint32_t out, uint32_t size) {
    IpipeConvert c{{-1, 0, in, size}, {-1, 0, out, size}};
    return pipe.ioctl(IPIPE_CONVERT, &c);
  }
  // Converts as the program does: one pass, or two over half lines with both addresses advanced.
  int run(IpipeParams p, const IpipeGamma* g, uint32_t in, uint32_t out, uint32_t w, uint32_t h, bool split) {
    // Parameters must be in place first, because the driver refuses a conversion without them.
    if (int r = pipe.ioctl(IPIPE_SET_PARAM, &p); r != 0) return r;
    if (g != nullptr) pipe.ioctl(IPIPE_GAMMA_SET, const_cast<IpipeGamma*>(g));
    if (int r = convert(in, out, w * h * 2); r != 0 || !split) return r;
    // Half a line is w / 2 pixels of two bytes, or w bytes, on both sides. At w = 1400 the second
    // pass starts at pixel 700.
    return convert(in + w, out + w, w * h * 2);
  }

  Node pipe{"/dev/dm355_ipipe"};
  std::vector<uint32_t> blocks;
};

TEST_F(Pipe, TwoHalfPassesGiveTheOnePassPicture) {
  constexpr uint32_t w = 1400, h = 24;  // wider than one pass may be
  // The fixed seed gives the same frame on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::vector<uint16_t> raw(w * h);
  for (auto& s : raw) s = static_cast<uint16_t>(rng() % 4096);
  uint32_t in = frame(w, h, raw);
  uint32_t out = out_buffer(w, h);
  IpipeGamma g = gamma_curve(0.5, false);
  IpipeParams p = params_for(w, h, false);
  const double m[9] = {1.6095, -0.7108, 0.09375, -0.3358, 1.8633, -0.5352, -0.1172, -0.7188, 1.8325};
  set_matrix(p, m);
  ASSERT_EQ(run(p, &g, in, out, w, h, false), 0);
  // The two-pass run writes to the same buffer, so the first picture is copied out. Clearing the
  // buffer afterwards keeps leftovers of the first run from hiding a pass that wrote nothing.
  std::vector<uint8_t> one(simhw::phys_span(out, w * h * 2), simhw::phys_span(out, w * h * 2) + w * h * 2);
  std::memset(simhw::phys_span(out, w * h * 2), 0, w * h * 2);
  // Differs from p only in the last input and output columns.
  IpipeParams halves = params_for(w, h, true);
  set_matrix(halves, m);
  ASSERT_EQ(run(halves, &g, in, out, w, h, true), 0);
  EXPECT_EQ(std::memcmp(one.data(), simhw::phys_span(out, w * h * 2), w * h * 2), 0);
}

TEST_F(Pipe, FlatFramesComeOutAsTheRecordsSay) {
  constexpr uint32_t w = 32, h = 8;
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double no_blue[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
  const IpipeGamma bypass = gamma_curve(0.45, true), root = gamma_curve(0.5, false);
  // Samples are 12-bit and the expected components 8-bit, so 2048 becomes 128. The square-root
  // curve turns that half level into 0.7071 * 256 = 181. A flat frame gives each mosaic position
  // the same sample, so interpolation between neighbours cannot affect the result.
  struct Case {
    const char* legend;
    uint16_t sample;
    const double* matrix;
    int32_t red_gain;
    const IpipeGamma* gamma;
    double r, g, b;  // expected 8-bit components before YCbCr
  } cases[] = {
      {"mid grey, straight", 2048, identity, 256, &bypass, 128, 128, 128},
      {"mid grey through the square-root curve", 2048, identity, 256, &root, 181, 181, 181},
      {"matrix drops blue", 2048, no_blue, 256, &bypass, 128, 128, 0},
      {"red white-balance gain 2.0", 1024, identity, 512, &bypass, 128, 64, 64},
  };
  uint32_t out = out_buffer(w, h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    uint32_t in = frame(w, h, std::vector<uint16_t>(w * h, c.sample));
    IpipeParams p = params_for(w, h, false);
    set_matrix(p, c.matrix);
    // The first gain word belongs to red; the other three keep 256.
    ipipe_word(p, IPIPE_PARAM_WB_GAINS) = c.red_gain;
    ASSERT_EQ(run(p, c.gamma, in, out, w, h, false), 0);
    const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    // With blue dropped, y = 113.4, u = 128 - 113.4 / 1.772 = 64 and v = 128 + 14.6 / 1.402 =
    // 138.4. The tolerance of 1.5 covers the driver's integer coefficients and rounding.
    const double u = 128 + 0.5 * (c.b - y) / (1 - 0.114), v = 128 + 0.5 * (c.r - y) / (1 - 0.299);
    const uint8_t* px = simhw::phys_span(out, w * h * 2);
    for (uint32_t i = 0; i < w * h * 2; i += 4) {  // U Y V Y
      ASSERT_NEAR(px[i], u, 1.5) << i;
      ASSERT_NEAR(px[i + 1], y, 1.5) << i;
      ASSERT_NEAR(px[i + 2], v, 1.5) << i;
      ASSERT_NEAR(px[i + 3], y, 1.5) << i;
    }
  }
}

TEST_F(Pipe, BuffersAreRequestedQueriedAndMapped) {
  uint32_t out = out_buffer(64, 8);
  IpipeBuffer qb{1, IPIPE_BUF_OUTPUT, 0, 0};
  ASSERT_EQ(pipe.ioctl(IPIPE_QUERYBUF, &qb), 0);
  EXPECT_NE(qb.offset, out);
  EXPECT_EQ(qb.length, 64u * 8 * 2);
  void* map = dev_mmap(nullptr, qb.length, PROT_READ | PROT_WRITE, MAP_SHARED, pipe.fd(), qb.offset);
  ASSERT_NE(map, MAP_FAILED);
  static_cast<uint8_t*>(map)[5] = 0xA5;
  EXPECT_EQ(simhw::phys_span(qb.offset, 8)[5], 0xA5) << "the mapping is the buffer's physical memory";
  dev_munmap(map, qb.length);
  // One page past the buffer's start is not the offset of a buffer, so the mapping is refused.
  EXPECT_EQ(dev_mmap(nullptr, qb.length, PROT_READ, MAP_SHARED, pipe.fd(), qb.offset + 4096), MAP_FAILED);

  Faults f("ipipe.reqbuf_count=1");
  IpipeReqBufs rb{IPIPE_BUF_OUTPUT, 64 * 8 * 2, 2};
  ASSERT_EQ(pipe.ioctl(IPIPE_REQBUF, &rb), 0);
  // The driver writes back how many buffers it granted, which can be fewer than asked. Callers
  // have to go by this count, as index 1 is now invalid.
  EXPECT_EQ(rb.count, 1u);
  qb.index = 1;
  EXPECT_EQ(pipe.ioctl(IPIPE_QUERYBUF, &qb), -EINVAL);
}

TEST_F(Pipe, BadRecordsAndAddressesAreRejected) {
  constexpr uint32_t w = 64, h = 32;  // a whole page per frame: blocks end exactly there
  // 64 * 32 * 2 = 4096 bytes.
  uint32_t in = frame(w, h, std::vector<uint16_t>(w * h, 100));
  uint32_t out = out_buffer(w, h);
  EXPECT_EQ(convert(in, out, w * h * 2), -EINVAL) << "no parameters yet";
  IpipeParams bad_pattern = params_for(w, h, false);
  ipipe_word(bad_pattern, IPIPE_PARAM_MOSAIC + 8) = 0;  // two greens on a blue line
  EXPECT_EQ(pipe.ioctl(IPIPE_SET_PARAM, &bad_pattern), -EINVAL);
  IpipeParams odd_width = params_for(w, h, false);
  ipipe_word(odd_width, IPIPE_PARAM_WIDTH) = w - 1;
  EXPECT_EQ(pipe.ioctl(IPIPE_SET_PARAM, &odd_width), -EINVAL);
  IpipeParams unmapped_table = params_for(w, h, false);
  ipipe_word(unmapped_table, IPIPE_PARAM_TABLE_A) = 0x1234;  // table A at an address no process holds
  EXPECT_EQ(pipe.ioctl(IPIPE_SET_PARAM, &unmapped_table), -EFAULT);
  // Static storage keeps the table's address valid for as long as the driver may refer to it. The
  // record holds 32-bit words, so the pointer is passed through dm355_user_addr.
  static uint32_t table_a[32];
  IpipeParams p = params_for(w, h, false);
  ipipe_word(p, IPIPE_PARAM_TABLE_A) = static_cast<int32_t>(dm355_user_addr(table_a));
  ASSERT_EQ(pipe.ioctl(IPIPE_SET_PARAM, &p), 0);
  struct Case {
    const char* legend;
    uint32_t in, out;
    int expect;
  } cases[] = {
      {"input outside any block", simhw::kPhysBase + simhw::kPhysSize - 64, out, -EINVAL},
      {"input one line late: the pass runs off the frame", in + 2 * w, out, -EINVAL},
      {"output one byte short of room", in, out + 2, -EINVAL},
      {"input and output as asked", in, out, 0},
  };
  // Starting one line late, at byte 128, a 4096-byte frame would end at 4224, beyond its block.
  // The final row proves that the parameters themselves were good.
  for (const Case& c : cases) EXPECT_EQ(convert(c.in, c.out, w * h * 2), c.expect) << c.legend;
  IpipeReqBufs wrong_type{2, 128, 2};
  EXPECT_EQ(pipe.ioctl(IPIPE_REQBUF, &wrong_type), -EINVAL);
  // The request code encodes a record size of 8, so it matches no known request.
  EXPECT_EQ(pipe.ioctl(_IOC(_IOC_READ | _IOC_WRITE, 'P', 3, 8), &p), -ENOTTY) << "record size in the code";
  Faults f("ipipe.IPIPE_CONVERT*1");
  EXPECT_EQ(convert(in, out, w * h * 2), -EIO);
  // The fault covered one conversion, and the parameters set earlier are still in force.
  EXPECT_EQ(convert(in, out, w * h * 2), 0);
}

}  // namespace
