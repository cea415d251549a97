// The finished bytes of every kind of picture, pinned: each banner position, with and without the
// NDVI legend, in the capture driver's memory and on the heap, through the run's last step (banner,
// legend, JPEG writer on the simulated codec). The hashes were made before the picture's plumbing
// was reworked; a change of any byte of the coded stream, or of the EXIF segment but its date,
// shows here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_device.h"
#include "capture/render/banner.h"
#include "capture/render/ndvi_render.h"
#include "capture/run.h"

namespace {

constexpr uint32_t kW = DM355_STILL_WIDTH, kH = DM355_STILL_HEIGHT;

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct Pinned {
  uint64_t exif;    // the EXIF segment, its dates blanked
  uint64_t stream;  // everything after it
  size_t size;
};

Pinned pin(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 6 || b[2] != 0xFF || b[3] != 0xE1) return {0, 0, b.size()};
  const size_t seg = 4 + (size_t{b[4]} << 8 | b[5]);
  if (seg > b.size()) return {0, 0, b.size()};
  for (size_t at = 4; at + 19 <= seg; ++at)
    if (b[at + 4] == ':' && b[at + 7] == ':' && b[at + 10] == ' ' && b[at + 13] == ':' && b[at + 16] == ':')
      std::memset(&b[at], '#', 19);
  return {fnv1a(b.data(), seg), fnv1a(b.data() + seg, b.size() - seg), b.size()};
}

class PictureBytes : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/picture_bytes_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::memset(si.get(), 0, sizeof *si);
    std::memset(sl.get(), 0, sizeof *sl);
    sl->serial_number = 42;
    si->gps_latitude = 49.25;
    si->gps_longitude = -123.1;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // One run's last step over a picture made as a capture leaves it, in the memory the run's
  // start-up would give it (with room kept for what the options add).
  Pinned finish(const char* position, bool ndvi, bool heap) {
    SnapwrightRun run;
    run.sysinfo = si.get();
    run.sysinfo_local = sl.get();
    run.options.quality = 90;
    run.options.output_path = dir + "/picture.jpg";
    run.options.banner_position = position;
    run.options.banner_text = "Mast 3 - North field";
    run.options.ndvi_flag = ndvi ? 1 : 0;
    run.request.width = kW;
    run.request.height = kH;
    run.request.size = kW * kH * 2;
    // The heap is where the picture goes when no driver block can be had; the device stays open.
    if (run.video.open(kVideoDevice, O_RDWR | O_NONBLOCK) != 0) return {};
    const PictureRoom room = pictureRoomFor(run.options, kW, kH);
    if (!(heap ? run.picture.allocateHeap(kW, kH, room.above, room.below)
               : allocatePicture(run.picture, run.video, kW, kH, room.above, room.below)))
      return {};
    if ((run.picture.phys() == 0) != heap) return {};
    uint8_t* px = run.picture.data();
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW * 2; ++x)
        px[size_t{y} * kW * 2 + x] = static_cast<uint8_t>(x % 2 == 1 ? 16 + (x / 2 * 3 + y * 5) % 220
                                                                     : 128 + ((x / 4 + y / 8) % 64) - 32);
    const int result = finishPicture(run, ndvi ? std::optional<double>(37.4) : std::nullopt);
    run.tearDown(result, false);
    return result == 0 ? pin(run.options.output_path) : Pinned{};
  }

  std::string dir;
  std::unique_ptr<sysinfo_t> si = std::make_unique<sysinfo_t>();
  std::unique_ptr<sysinfo_local_t> sl = std::make_unique<sysinfo_local_t>();
};

TEST_F(PictureBytes, EveryBannerPositionAndTheNdviFlowKeepTheirBytes) {
  struct Case {
    const char* position;
    bool ndvi;
    Pinned want;
  };
  const Case cases[] = {
      {"", false, {0x0ef694c47627c96dull, 0x9bd032dfe8cb677full, 1681073}},
      {"TOP", false, {0x3e8f24058052d725ull, 0xdea41f5079e6d35eull, 1687980}},
      {"BOTTOM", false, {0x3e8f24058052d725ull, 0xe8b067e0ba88fe6eull, 1688111}},
      {"ITOP", false, {0x0ef694c47627c96dull, 0xd5f854f8b7f63b4cull, 1683887}},
      {"IBOTTOM", false, {0x0ef694c47627c96dull, 0x56a1d613eca836a1ull, 1683923}},
      {"", true, {0x8f4f0774bee0d6d5ull, 0xdbf0d95d18e451bcull, 1692991}},
      {"TOP", true, {0x29f380d02a6fd0adull, 0x8433f550ee6de7caull, 1699892}},
      {"BOTTOM", true, {0x29f380d02a6fd0adull, 0x75bbdbc68438176dull, 1700027}},
      {"ITOP", true, {0x8f4f0774bee0d6d5ull, 0xb731b301f02cc1e2ull, 1695799}},
      {"IBOTTOM", true, {0x8f4f0774bee0d6d5ull, 0x02b8a1924c4b2b90ull, 1695842}},
  };
  for (const Case& c : cases) {
    for (bool heap : {false, true}) {
      SCOPED_TRACE(std::string("position \"") + c.position + "\"" + (c.ndvi ? ", NDVI" : "") +
                   (heap ? ", heap" : ", driver block"));
      const Pinned got = finish(c.position, c.ndvi, heap);
      EXPECT_EQ(got.exif, c.want.exif);
      EXPECT_EQ(got.stream, c.want.stream);
      EXPECT_EQ(got.size, c.want.size);
    }
  }
}

}  // namespace
