// Simulated capture driver, sensor, lens and /dev/mem, driven through the device calls.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/capture/scene.h"
#include "drivers/capture/sensor.h"
#include "drivers/hardware_time.h"
#include "drivers/lens/lens.h"
#include "drivers/physmem/physmem.h"
#include "helpers.h"
#include "platform/an41908a.h"
#include "platform/dm355_capture.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

using simtest::Faults;
using simtest::Node;

// A quarter-size frame keeps the tests quick; the geometry of the scene scales with it.
constexpr uint32_t kW = 648, kH = 486;

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    simhw::sensor().reset();
    simhw::set_ircut_state(1);
    ASSERT_GE(video.fd(), 0);
    user.assign(kW * kH, 0);
    req = {0, 0, dm355_user_addr(user.data()), kW, kH, kW * kH * 2};
    ASSERT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, &req), 0);
  }

  int write_reg(uint16_t reg, uint8_t value) {
    SensorRegWrite w{reg, value};
    v4l2_control c{SENSOR_CID_WRITE_REG, static_cast<int32_t>(dm355_user_addr(&w))};
    return video.ioctl(VIDIOC_S_CTRL, &c);
  }
  int read_reg(uint16_t reg) {
    v4l2_control c{SENSOR_CID_READ_REG, reg};
    return video.ioctl(VIDIOC_S_CTRL, &c);
  }
  int status(SensorStatus* st) {
    v4l2_control c{SENSOR_CID_STATUS, static_cast<int32_t>(dm355_user_addr(st))};
    return video.ioctl(VIDIOC_S_CTRL, &c);
  }
  void set_exposure(int e, int gain) {
    write_reg(0x3500, static_cast<uint8_t>((e >> 16) & 0xF));
    write_reg(0x3501, static_cast<uint8_t>((e >> 8) & 0xFF));
    write_reg(0x3502, static_cast<uint8_t>(e & 0xFF));
    write_reg(0x350B, static_cast<uint8_t>(gain));
  }
  std::vector<uint16_t> capture() {
    EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &req), 0);
    return user;
  }
  // Mean of the sites of one mosaic colour (0 R, 1 G, 2 B) in a square around (cx, cy).
  static double site_mean(const std::vector<uint16_t>& f, int channel, uint32_t cx, uint32_t cy, uint32_t r) {
    double sum = 0;
    int n = 0;
    for (uint32_t y = cy - r; y <= cy + r; ++y)
      for (uint32_t x = cx - r; x <= cx + r; ++x)
        if (simhw::site_channel(x, y) == channel) {
          sum += f[y * kW + x];
          ++n;
        }
    return sum / n;
  }
  static double channel_sum(const std::vector<uint16_t>& f, int channel) {
    double sum = 0;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        if (simhw::site_channel(x, y) == channel) sum += f[y * kW + x];
    return sum;
  }

  Node video{"/dev/video0"};
  std::vector<uint16_t> user;
  StillMemRequest req{};
};

TEST_F(Capture, StartCaptureLeavesTheSameFrameInKernelAndUserBuffer) {
  uint64_t std_id = VPFE_STD_STILL;
  EXPECT_EQ(video.ioctl(VIDIOC_S_STD, &std_id), 0);
  CcdcRawConfig cfg{};
  EXPECT_EQ(video.ioctl(VPFE_CMD_CONFIG_CCDC_RAW, &cfg), 0);
  VpfeFormat fmt{};
  fmt.type = VPFE_BUF_TYPE_VIDEO_CAPTURE;
  fmt.width = kW;
  fmt.height = kH;
  fmt.pixelformat = VPFE_PIX_FMT_YUYV;
  fmt.field = VPFE_FIELD_NONE;
  EXPECT_EQ(video.ioctl(VPFE_S_FMT, &fmt), 0);
  EXPECT_EQ(req.phys_addr % simhw::kPageSize, 0u);
  EXPECT_GE(req.phys_addr, simhw::kPhysBase);

  auto frame = capture();
  Node mem("/dev/mem");
  void* kernel = dev_mmap(nullptr, req.size, PROT_READ, MAP_SHARED, mem.fd(), req.phys_addr);
  ASSERT_NE(kernel, MAP_FAILED);
  EXPECT_EQ(std::memcmp(kernel, frame.data(), req.size), 0);
  dev_munmap(kernel, req.size);
  uint16_t lo = 65535, hi = 0;
  for (uint16_t s : frame) lo = std::min(lo, s), hi = std::max(hi, s);
  EXPECT_LE(hi, 4095) << "12-bit samples";
  EXPECT_GT(hi - lo, 1000) << "a scene, not a flat frame";
}

uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The sensor's work is the simulated hardware's, not the caller's; spans within spans (a render
// inside an outer span) count once, so the total never exceeds the CPU time that passed.
TEST_F(Capture, SensorWorkCountsAsHardwareTimeOnce) {
  const uint64_t before = simhw::hardware_ns();
  capture();
  EXPECT_GT(simhw::hardware_ns(), before);

  const uint64_t counted = simhw::hardware_ns(), cpu = thread_cpu_ns();
  {
    const simhw::HardwareTime outer;
    capture();
    capture();
  }
  EXPECT_GT(simhw::hardware_ns(), counted);
  EXPECT_LE(simhw::hardware_ns() - counted, thread_cpu_ns() - cpu);
}

// The memory report: the process's heap at its largest while the stand-ins work, with shared
// memory (which the simulated physical memory is) left out, and the most driver memory held at
// once, written at exit beside the CPU time.
TEST(HardwareReport, NotesTheHeapAtItsLargestAndLeavesSharedMemoryOut) {
  test_support::ScratchRoot root;
  const std::string log = root / "cpu.log";
  constexpr size_t kBytes = size_t{64} << 20;
  test_support::Child child = test_support::Child::forked(
      [&] {
        setenv("ORVA_SIM_CPU_LOG", log.c_str(), 1);
        simhw::note_camera_memory();
        const long before = simhw::camera_memory_peak_kb();
        void* shared = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return 2;
        std::memset(shared, 1, kBytes);
        std::vector<uint8_t> heap(kBytes, 1);
        simhw::note_camera_memory();
        const long grew = simhw::camera_memory_peak_kb() - before;
        munmap(shared, kBytes);
        // Driver blocks: 8 and 4 MiB held together, then 2 MiB after the 8 are given back.
        const uint32_t a = simhw::phys_alloc(8u << 20), b = simhw::phys_alloc(4u << 20);
        if (a == 0 || b == 0 || !simhw::phys_free(a) || simhw::phys_alloc(2u << 20) == 0) return 3;
        return grew >= long{kBytes >> 10} && grew < long{kBytes >> 10} * 3 / 2 ? 0 : 1;
      },
      /*exit_handlers=*/true);
  const test_support::Finished done = child.finish();
  ASSERT_EQ(done.status, 0) << "the heap's growth, and only it, is noted" << done.err;
  FILE* f = std::fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  long pid = 0, kb = 0, driver_kb = -1;
  unsigned long long ns = 0;
  EXPECT_EQ(std::fscanf(f, "%ld %llu %ld %ld", &pid, &ns, &kb, &driver_kb), 4);
  std::fclose(f);
  EXPECT_EQ(pid, done.pid);
  EXPECT_GE(kb, long{kBytes >> 10});
  EXPECT_EQ(driver_kb, 12 * 1024) << "the most driver memory held at once";
}

TEST_F(Capture, MemCopyPutsTheCallersFrameIntoTheKernelBuffer) {
  for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<uint16_t>(i * 7 % 4096);
  ASSERT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY, &req), 0);
  EXPECT_EQ(std::memcmp(simhw::phys_span(req.phys_addr, req.size), user.data(), req.size), 0);
}

TEST_F(Capture, MosaicFollowsExposureGainAndWhiteBalance) {
  write_reg(0x3503, 0x03);  // manual, and dark enough that nothing clips
  set_exposure(300, 16);
  auto base = capture();
  set_exposure(600, 16);
  auto longer = capture();
  set_exposure(300, 32);
  auto gained = capture();
  set_exposure(300, 16);
  write_reg(0x3400, 0x02);  // red gain 0x200: twice 1.0
  write_reg(0x3401, 0x00);
  auto redder = capture();
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(channel_sum(longer, c) / channel_sum(base, c), 2.0, 0.02);
    EXPECT_NEAR(channel_sum(gained, c) / channel_sum(base, c), 2.0, 0.02);
    EXPECT_NEAR(channel_sum(redder, c) / channel_sum(base, c), c == 0 ? 2.0 : 1.0, 0.02);
  }
}

TEST_F(Capture, InfraredReachesTheSensorOnlyWithTheFilterOutAndVegetationShinesInIt) {
  write_reg(0x3503, 0x03);
  set_exposure(900, 16);
  Node lens("/dev/an41908a");
  ASSERT_EQ(lens.ioctl(AN41908A_IRCUT_SET, reinterpret_cast<void*>(uintptr_t{1})), 0);
  auto filtered = capture();
  ASSERT_EQ(lens.ioctl(AN41908A_IRCUT_SET, reinterpret_cast<void*>(uintptr_t{0})), 0);
  auto open = capture();
  EXPECT_EQ(simhw::ircut_state(), 0);
  // The vegetation index the program computes from such a pair, on blue sites (P filter out,
  // Q filter in): ((P - Q - Q) / P + 1) x 128, vegetation from 154 to 230.
  auto index = [&](uint32_t x, uint32_t y) {
    double p = site_mean(open, 2, x, y, 6), q = site_mean(filtered, 2, x, y, 6);
    return ((p - 2 * q) / p + 1) * 128;
  };
  EXPECT_GE(index(194, 418), 154) << "bush";
  EXPECT_LE(index(194, 418), 230) << "bush";
  EXPECT_LT(index(130, 252), 154) << "water";
  EXPECT_LT(index(600, 460), 154) << "soil";
  EXPECT_LT(index(300, 60), 154) << "sky";
  EXPECT_GT(channel_sum(open, 1), channel_sum(filtered, 1));
}

TEST_F(Capture, AutomaticExposureMovesThenHoldsInsideTheSettlingWindow) {
  set_exposure(100, 16);
  std::vector<SensorStatus> reads(25);
  for (auto& st : reads) ASSERT_EQ(status(&st), 0);
  EXPECT_LT(reads[0].brightness, 64);
  EXPECT_GT(reads[1].exposure, reads[0].exposure);
  size_t settled = 0;
  while (settled < reads.size() && (reads[settled].brightness < 64 || reads[settled].brightness > 76)) ++settled;
  ASSERT_LT(settled, 15u) << "converges within a few reads";
  for (size_t i = settled + 1; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].exposure, reads[settled].exposure);
    EXPECT_EQ(reads[i].gain, reads[settled].gain);
    EXPECT_EQ(reads[i].brightness, reads[settled].brightness);
  }
  // The loop writes its result into the exposure registers, where the program reads it back.
  EXPECT_EQ((read_reg(0x3500) << 16) | (read_reg(0x3501) << 8) | read_reg(0x3502), reads.back().exposure);
}

TEST_F(Capture, ManualModeFreezesTheLoopAndRegistersReadBack) {
  EXPECT_EQ(write_reg(0x3503, 0x03), 0);
  set_exposure(100, 16);
  SensorStatus a{}, b{};
  ASSERT_EQ(status(&a), 0);
  ASSERT_EQ(status(&b), 0);
  EXPECT_EQ(a.exposure, 100);
  EXPECT_EQ(b.exposure, 100);
  EXPECT_EQ(read_reg(0x3503), 0x03);
  EXPECT_EQ(read_reg(0x350B), 16);
}

TEST_F(Capture, BadRequestsAreRejectedAsALinuxDriverWould) {
  std::vector<uint16_t> small(16);
  StillMemRequest wrong_size = req;
  wrong_size.size = req.size - 2;
  StillMemRequest no_buffer = req;
  no_buffer.phys_addr = simhw::kPhysBase + simhw::kPhysSize - simhw::kPageSize;
  StillMemRequest no_user = req;
  no_user.user_buf = 0;
  StillMemRequest zero{};
  uint64_t wrong_std = 25;
  v4l2_control unknown_ctrl{0x980901, 0};
  VpfeFormat output_fmt{};
  output_fmt.type = 2;
  output_fmt.width = kW;
  output_fmt.height = kH;
  struct Case {
    const char* legend;
    unsigned long request;
    void* arg;
    int expect;
  } cases[] = {
      {"record of the wrong size: another request", _IOC(_IOC_READ | _IOC_WRITE, 'V', 202, 20), &req, -ENOTTY},
      {"unknown request number", _IOC(_IOC_READ | _IOC_WRITE, 'V', 203, 24), &req, -ENOTTY},
      {"size not width x height x 2", STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &wrong_size, -EINVAL},
      {"no kernel buffer at that address", STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &no_buffer, -EINVAL},
      {"user buffer not mapped", STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &no_user, -EFAULT},
      {"copy without a kernel buffer", STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY, &no_buffer, -EINVAL},
      {"allocate nothing", STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, &zero, -EINVAL},
      {"release what was never allocated", STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &no_buffer, -EINVAL},
      {"other video standard", VIDIOC_S_STD, &wrong_std, -EINVAL},
      {"unknown control", VIDIOC_S_CTRL, &unknown_ctrl, -EINVAL},
      {"format of another buffer type", VPFE_S_FMT, &output_fmt, -EINVAL},
      {"null record", STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, nullptr, -EFAULT},
  };
  for (const Case& c : cases) EXPECT_EQ(video.ioctl(c.request, c.arg), c.expect) << c.legend;
}

TEST_F(Capture, ReleaseAndCloseGiveTheKernelBufferBack) {
  uint32_t first = req.phys_addr;
  EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &req), 0);
  EXPECT_FALSE(simhw::phys_block_at(first));
  EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &req), -EINVAL) << "released twice";
  uint32_t held;
  {
    Node other("/dev/video0");
    StillMemRequest r = req;
    ASSERT_EQ(other.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, &r), 0);
    held = r.phys_addr;
    EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &r), -EINVAL) << "another open's buffer";
  }
  EXPECT_FALSE(simhw::phys_block_at(held)) << "closing the descriptor released its buffer";
}

TEST_F(Capture, FaultSwitchesFireTheirCountThenStop) {
  SensorStatus st{};
  {
    Faults f("video0.STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE*2,video0.SENSOR_STATUS=EINTR");
    EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &req), -EIO);
    EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &req), -EIO);
    EXPECT_EQ(video.ioctl(STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, &req), 0);
    EXPECT_EQ(status(&st), -EINTR);
    EXPECT_EQ(status(&st), -EINTR);
  }
  {
    Faults f("sensor.brightness=200,sensor.gain=77");
    ASSERT_EQ(status(&st), 0);
    EXPECT_EQ(st.brightness, 200);
    EXPECT_EQ(st.gain, 77);
  }
  ASSERT_EQ(status(&st), 0);
  EXPECT_NE(st.brightness, 200);
}

TEST(SimNodes, RemovedOrReplacedNodes) {
  struct stat st {};
  {
    Faults f("video0.absent,ipipe.absent,an41908a.absent,mem.absent");
    for (const char* path : {"/dev/video0", "/dev/dm355_ipipe", "/dev/an41908a", "/dev/mem"}) {
      SCOPED_TRACE(path);
      errno = 0;
      EXPECT_EQ(dev_stat(path, &st), -1);
      EXPECT_EQ(errno, ENOENT);
      EXPECT_EQ(dev_open(path, O_RDWR), -1);
      EXPECT_EQ(errno, ENOENT);
    }
  }
  {
    Faults f("video0.regular,video0.open=EBUSY");
    ASSERT_EQ(dev_stat("/dev/video0", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dev_open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
  }
  ASSERT_EQ(dev_stat("/dev/video0", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  int fd = dev_open("/dev/video0", O_RDWR);
  ASSERT_GE(fd, 0);
  Faults f("video0.close");
  errno = 0;
  EXPECT_EQ(dev_close(fd), -1);
  EXPECT_EQ(errno, EIO);
}

TEST(SimNodes, LensAcceptsOnlyTheFilterRequestWithAState) {
  Node lens("/dev/an41908a");
  ASSERT_GE(lens.fd(), 0);
  EXPECT_EQ(lens.ioctl(AN41908A_IRCUT_SET, reinterpret_cast<void*>(uintptr_t{1})), 0);
  EXPECT_EQ(simhw::ircut_state(), 1);
  EXPECT_EQ(lens.ioctl(AN41908A_IRCUT_SET, reinterpret_cast<void*>(uintptr_t{2})), -EINVAL);
  EXPECT_EQ(lens.ioctl(15, nullptr), -ENOTTY);
  Faults f("an41908a.IRCUT_SET");
  EXPECT_EQ(lens.ioctl(AN41908A_IRCUT_SET, reinterpret_cast<void*>(uintptr_t{0})), -EIO);
  EXPECT_EQ(simhw::ircut_state(), 1) << "a failed request leaves the filter where it was";
}

TEST(SimNodes, DevMemMapsOnlySimulatedPhysicalMemory) {
  Node mem("/dev/mem");
  ASSERT_GE(mem.fd(), 0);
  struct Case {
    const char* legend;
    uint64_t offset;
    size_t length;
    bool ok;
  } cases[] = {
      {"first page", simhw::kPhysBase, simhw::kPageSize, true},
      {"below the region", simhw::kPhysBase - simhw::kPageSize, simhw::kPageSize, false},
      {"running past its end", simhw::kPhysBase + simhw::kPhysSize - simhw::kPageSize, 2 * simhw::kPageSize, false},
      {"not page-aligned", simhw::kPhysBase + 16, simhw::kPageSize, false},
  };
  for (const Case& c : cases) {
    void* p = dev_mmap(nullptr, c.length, PROT_READ, MAP_SHARED, mem.fd(), static_cast<off_t>(c.offset));
    EXPECT_EQ(p != MAP_FAILED, c.ok) << c.legend;
    if (p != MAP_FAILED) dev_munmap(p, c.length);
  }
}

// Two read-write mappings of one block are the same memory, and unmapping one leaves the other
// (and the block's contents) usable, as with the kernel's /dev/mem.
TEST(SimNodes, DevMemMappingsOfABlockShareItAndOutliveEachOther) {
  Node mem("/dev/mem");
  ASSERT_GE(mem.fd(), 0);
  constexpr uint32_t kLen = 3 * simhw::kPageSize;
  uint32_t block = simhw::phys_alloc(kLen);
  ASSERT_NE(block, 0u);
  auto map = [&](int prot) {
    return static_cast<uint8_t*>(dev_mmap(nullptr, kLen, prot, MAP_SHARED, mem.fd(), static_cast<off_t>(block)));
  };
  uint8_t* a = map(PROT_READ | PROT_WRITE);
  uint8_t* b = map(PROT_READ | PROT_WRITE);
  ASSERT_NE(a, MAP_FAILED);
  ASSERT_NE(b, MAP_FAILED);
  EXPECT_EQ(simhw::phys_from_virt(b + 10, 1), block + 10);
  std::memset(a, 0x5A, kLen);
  EXPECT_EQ(dev_munmap(a, kLen), 0);
  EXPECT_EQ(b[kLen - 1], 0x5A) << "the other mapping still sees the block";
  b[0] = 0x11;
  EXPECT_EQ(dev_munmap(b, kLen), 0);
  uint8_t* r = map(PROT_READ);
  ASSERT_NE(r, MAP_FAILED);
  EXPECT_EQ(r[0], 0x11);
  EXPECT_EQ(simhw::phys_span(block, kLen)[1], 0x5A);
  EXPECT_EQ(dev_munmap(r, kLen), 0);
  EXPECT_TRUE(simhw::phys_free(block));
  // Freed and taken again, the block is still ordinary memory.
  uint32_t again = simhw::phys_alloc(kLen);
  ASSERT_NE(again, 0u);
  uint8_t* c = static_cast<uint8_t*>(
      dev_mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd(), static_cast<off_t>(again)));
  ASSERT_NE(c, MAP_FAILED);
  std::memset(c, 0x33, kLen);
  EXPECT_EQ(simhw::phys_span(again, kLen)[kLen - 1], 0x33);
  EXPECT_EQ(dev_munmap(c, kLen), 0);
  EXPECT_TRUE(simhw::phys_free(again));
}

}  // namespace

namespace {

// A scene named by ORVA_SCENE replaces the built-in one; an unreadable one falls back to it.
TEST(SceneFile, ImageFileIsWhatTheSensorSees) {
  std::string path = ::testing::TempDir() + "sim_scene_red.ppm";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "P6\n# red\n4 3\n255\n");
    for (int i = 0; i < 12; ++i) std::fputc(230, f), std::fputc(20, f), std::fputc(20, f);
    std::fclose(f);
  }
  setenv("ORVA_SCENE", path.c_str(), 1);
  auto red = simhw::scene_for(64, 48);
  setenv("ORVA_SCENE", (path + ".missing").c_str(), 1);
  testing::internal::CaptureStderr();
  auto fallback = simhw::scene_for(64, 48);
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("ORVA_SCENE");
  std::remove(path.c_str());
  double sum[3] = {0, 0, 0};
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) sum[simhw::site_channel(x, y)] += red->vis[y * 64 + x];
  EXPECT_GT(sum[0], 10 * sum[2]) << "red sites far above blue sites";
  EXPECT_EQ(fallback, simhw::synthetic_scene(64, 48));
  EXPECT_NE(err.find("cannot read scene image"), std::string::npos);
}

}  // namespace

namespace {

// The built-in landscape's truth: each region reflects near infrared as its material does.
TEST(SceneTruth, RegionsShowThePlausibleVegetationIndex) {
  const simhw::SceneTruth& t = simhw::synthetic_scene(kW, kH)->truth;
  using simhw::Region;
  struct Band {
    Region region;
    double low, high;
  } bands[] = {
      {Region::kBush, 0.2, 0.8},   {Region::kForest, 0.2, 0.8}, {Region::kWater, -1.0, -0.5},
      {Region::kSoil, -0.1, 0.2},  {Region::kSky, -1.0, -0.2},  {Region::kSign, -1.0, 0.0},
  };
  for (const Band& b : bands) {
    SCOPED_TRACE(simhw::region_name(b.region));
    EXPECT_GT(t.sites[static_cast<size_t>(b.region)], 0u);
    EXPECT_GE(t.regionNdvi(b.region), b.low);
    EXPECT_LE(t.regionNdvi(b.region), b.high);
  }
  uint64_t all = 0;
  for (uint64_t n : t.sites) all += n;
  EXPECT_EQ(all, uint64_t{kW} * kH);
  const double green = 100.0 * static_cast<double>(t.sites[static_cast<size_t>(Region::kBush)] +
                                                    t.sites[static_cast<size_t>(Region::kForest)]) / all;
  EXPECT_DOUBLE_EQ(t.vegetationPercent(), green);
}

// In a simulated camera a scene is built once and kept as a file that later runs map.
TEST(SceneFile, BuiltOnceAndMappedFromTheCameraFolderAfterwards) {
  const test_support::ScratchRoot root{"sim"};
  simhw::forget_scenes();
  auto built = simhw::synthetic_scene(64, 48);
  const std::string file = root / "sim/scenes/builtin-64x48.scene";
  FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << "the scene file is written";
  // Mark the first visible sample in the file: a scene mapped from it shows the mark.
  const long first_sample = static_cast<long>(std::filesystem::file_size(file) - 2 * 64 * 48 * 2);
  const uint16_t mark = 0x0ABC;
  ASSERT_EQ(std::fseek(f, first_sample, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(&mark, sizeof mark, 1, f), 1u);
  std::fclose(f);
  simhw::forget_scenes();
  auto mapped = simhw::synthetic_scene(64, 48);
  EXPECT_EQ(mapped->vis[0], mark);
  EXPECT_EQ(std::memcmp(mapped->vis + 1, built->vis + 1, (64 * 48 - 1) * 2), 0);
  EXPECT_EQ(std::memcmp(mapped->nir, built->nir, 64 * 48 * 2), 0);
  EXPECT_EQ(mapped->truth.vegetationPercent(), built->truth.vegetationPercent());
  // A file of the wrong size is not trusted: the scene is built again (and the file replaced).
  std::filesystem::resize_file(file, 100);
  simhw::forget_scenes();
  auto rebuilt = simhw::synthetic_scene(64, 48);
  EXPECT_EQ(rebuilt->vis[0], built->vis[0]);
  EXPECT_GT(std::filesystem::file_size(file), 2u * 64 * 48 * 2);
  simhw::forget_scenes();
}

}  // namespace
