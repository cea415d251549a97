// Image pipe parameter record, colour matrices and gamma tables against their worked values.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "capture/ipipe.h"

namespace {

class IpipeParamsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(si.get(), 0, sizeof *si);
    std::memset(sl.get(), 0, sizeof *sl);
    sl->sensor_mode = 1;
    sl->ipipe_digital_gain = 340;
    sl->ipipe_wb_gain[0] = 300;
    sl->ipipe_wb_gain[1] = 256;
    sl->ipipe_wb_gain[2] = 257;
    sl->ipipe_wb_gain[3] = 350;
    si->wb_colour_temp = 0;
  }
  IpipeParams params(uint32_t w, uint32_t h) {
    IpipeParams p = ipipeParamsImage(sl->sensor_mode);
    setIpipeParams(&p, w, h, {si.get(), sl.get(), ndvi});
    return p;
  }
  bool ndvi = false;
  std::unique_ptr<sysinfo_t> si = std::make_unique<sysinfo_t>();
  std::unique_ptr<sysinfo_local_t> sl = std::make_unique<sysinfo_local_t>();
};

TEST_F(IpipeParamsTest, FullPictureWords) {
  IpipeParams p = params(2592, 1944);
  // legend: byte offset -> value for the 2592 x 1944 picture
  const std::pair<size_t, int32_t> want[] = {
      {36, 2600}, {40, 1954}, {44, 2592}, {48, 1944}, {52, 5184}, {648, 5184}, {656, 1944}, {104, 1327},
      {500, 1295}, {96, 1943}, {496, 1943}, {92, 0},  {100, 0},   {192, 256},  {196, 300},  {200, 256},
      {204, 257}, {208, 350}, {248, 0},   {272, 1},   {276, 3},   {512, 256},  {520, 256},  {688, 1},
      {692, 0},   {68, 0},    {72, 0},    {0, 2},     {296, 16},  {396, -10},  {676, 5184}, {684, 8191},
  };
  for (auto [off, v] : want) EXPECT_EQ(ipipe_word(p, off), v) << "offset " << off;
}

TEST_F(IpipeParamsTest, PassSplitAndSpecialWidths) {
  struct Case {
    uint32_t w;
    int32_t w104, w500, w92;
  };
  // legend: width -> word 104, word 500, words 92/100
  const Case cases[] = {{1344, 1343, 1343, 0}, {1346, 704, 672, 0}, {1280, 1279, 1279, 1}, {2592, 1327, 1295, 0}};
  for (const Case& c : cases) {
    IpipeParams p = params(c.w, 480);
    EXPECT_EQ(ipipe_word(p, 104), c.w104) << c.w;
    EXPECT_EQ(ipipe_word(p, 500), c.w500) << c.w;
    EXPECT_EQ(ipipe_word(p, 92), c.w92) << c.w;
    EXPECT_EQ(ipipe_word(p, 100), c.w92) << c.w;
  }
  sl->ipipe_digital_gain = 84;
  EXPECT_EQ(ipipe_word(params(2592, 1944), 192), 0);
}

TEST_F(IpipeParamsTest, CoefficientConversion) {
  // legend: coefficient -> 12-bit two's complement of c * 256 truncated toward zero
  const std::pair<float, int32_t> cases[] = {{1.93f, 494}, {-0.96f, 3851}, {0.3f, 76},      {-0.00383f, 0},
                                             {1.0f, 256},  {0.0f, 0},      {-1.499f, 3713}, {2.869f, 734}};
  for (auto [c, v] : cases) EXPECT_EQ(ipipeMatrixCoefficient(c), v) << c;
}

TEST_F(IpipeParamsTest, MatrixByColourClass) {
  const int32_t class0[9] = {494, 3851, 12, 4002, 408, 4039, 4017, 3713, 734};
  const int32_t class1[9] = {412, 3915, 24, 4011, 477, 3959, 4066, 3912, 469};
  const int32_t identity[9] = {256, 0, 0, 0, 256, 0, 0, 0, 256};
  struct Case {
    int32_t colour_class;
    uint8_t ndvi;
    const int32_t* want;
  };
  const Case cases[] = {{0, 0, class0}, {1, 0, class1}, {7, 0, class1}, {-1, 0, class1}, {4, 0, identity},
                        {0, 1, identity}, {6, 1, identity}};
  for (const Case& c : cases) {
    si->wb_colour_temp = c.colour_class;
    ndvi = c.ndvi != 0;
    IpipeParams p = params(2592, 1944);
    for (size_t i = 0; i < 9; ++i)
      EXPECT_EQ(ipipe_word(p, 212 + 4 * i), c.want[i]) << "class " << c.colour_class << " ndvi " << int(c.ndvi)
                                                       << " coefficient " << i;
  }
}

TEST_F(IpipeParamsTest, StoredImagesPerMode) {
  EXPECT_EQ(ipipe_word(ipipeParamsImage(0), 0), 4);
  EXPECT_EQ(ipipe_word(ipipeParamsImage(2), 396), 1014);
  EXPECT_EQ(ipipe_word(ipipeParamsImage(0), 144), 0);
  EXPECT_NE(ipipe_word(ipipeParamsImage(1), 144), 0) << "mode 1 carries the address of table A";
  EXPECT_NE(ipipe_word(ipipeParamsImage(1), 148), ipipe_word(ipipeParamsImage(1), 144));
  EXPECT_EQ(ipipe_table_a[2], 64u);
  EXPECT_EQ(ipipe_table_a[3], 128u);
  EXPECT_EQ(ipipe_table_b[31], 31u);
}

TEST(IpipeGammaTest, ComputedCurveIsSlopeAndOffset) {
  auto g = std::make_unique<IpipeGamma>();
  ipipeFillGamma(g.get(), 0.5, false);
  // v = 45, 64, 78, ... 1024: entry i holds v(i) - v(i-1) and v(i-1)
  EXPECT_EQ(g->table[0][0].slope, 45);
  EXPECT_EQ(g->table[0][0].offset, 0);
  EXPECT_EQ(g->table[1][1].slope, 19);
  EXPECT_EQ(g->table[2][1].offset, 45);
  EXPECT_EQ(g->table[3][2].slope, 14);
  EXPECT_EQ(g->table[3][2].offset, 64);
  EXPECT_EQ(g->table[0][511].offset + g->table[0][511].slope, 1024);
  for (int t = 1; t < 4; ++t) EXPECT_EQ(0, std::memcmp(g->table[0], g->table[t], sizeof g->table[0]));
}

TEST(IpipeGammaTest, PresetsAreRoundedAndCarryTheirHeaders) {
  const IpipeGamma& p0 = ipipeGammaPreset(0);
  const IpipeGamma& p1 = ipipeGammaPreset(1);
  const uint32_t h0[5] = {0, 0, 0, 1, 3}, h1[5] = {1, 1, 1, 1, 3};
  EXPECT_EQ(0, std::memcmp(p0.header, h0, sizeof h0));
  EXPECT_EQ(0, std::memcmp(p1.header, h1, sizeof h1));
  // ((1/512)^0.45) * 1024 = 61.82 -> 62 (rounded, not truncated); ((2/512)^0.45) * 1024 = 84.45 -> 84
  EXPECT_EQ(p0.table[0][0].slope, 62);
  EXPECT_EQ(p0.table[0][1].slope, 84 - 62);
  EXPECT_EQ(0, std::memcmp(p0.table, p1.table, sizeof p0.table));
}

}  // namespace
