// Command line of snapwright: option table, repeats, ignored and unknown options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/elapsed.h"
#include "capture/run.h"

namespace {

struct Want {
  int32_t quality;
  std::string path, n, v, banner, position;
  uint8_t ndvi;
};

struct Case {
  const char* legend;
  std::vector<std::string> args;
  Want want;
};

TEST(ParseOptions, Table) {
  const Case cases[] = {
      {"no options", {"snapwright"}, {0, "", "", "", "", "", 0}},
      {"later -q wins", {"snapwright", "-q", "85", "-q", "90"}, {90, "", "", "", "", "", 0}},
      {"unknown -s is skipped", {"snapwright", "-s", "12", "-q", "70"}, {70, "", "", "", "", "", 0}},
      {"-w and -h ignored", {"snapwright", "-w", "640", "-h", "480", "-f", "x.jpg"}, {0, "x.jpg", "", "", "", "", 0}},
      {"every text option",
       {"snapwright", "-f", "a.jpg", "-n", "123456", "-v", "ver", "-b", "Hello mast", "-p", "BOTTOM", "-i"},
       {0, "a.jpg", "123456", "ver", "Hello mast", "BOTTOM", 1}},
      {"quality as C decimal conversion", {"snapwright", "-q", "12abc"}, {12, "", "", "", "", "", 0}},
      {"non-option arguments ignored", {"snapwright", "stray", "-q", "50"}, {50, "", "", "", "", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    SnapwrightOptions o;
    std::vector<std::string> copy = c.args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseOptions(o, static_cast<int>(copy.size()), argv.data()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.quality, c.want.quality);
    EXPECT_EQ(o.output_path, c.want.path);
    EXPECT_EQ(o.n_text, c.want.n);
    EXPECT_EQ(o.v_text, c.want.v);
    EXPECT_EQ(o.banner_text, c.want.banner);
    EXPECT_EQ(o.banner_position, c.want.position);
    EXPECT_EQ(o.ndvi_flag, c.want.ndvi);
  }
}

TEST(ElapsedMs, FirstCallIsTheOrigin) {
  EXPECT_EQ(getElapsedMs(), 0);
  EXPECT_GE(getElapsedMs(), 0);
}

}  // namespace
