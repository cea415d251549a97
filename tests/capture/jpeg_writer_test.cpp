// JPEG writer over the simulated codec: argument vector by count, quality ceiling, buffer rule,
// and the file layout with and without the EXIF segment.
#include "capture/encode/jpeg_writer.h"
#include "capture/encode/soft_jpeg.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_device.h"
#include "capture/picture_buffer.h"

namespace {

constexpr uint32_t kW = 64, kH = 32;

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class JpegWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jpeg_writer_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::memset(si.get(), 0, sizeof *si);
    std::memset(sl.get(), 0, sizeof *sl);
    run = JpegRun{nullptr, si.get(), sl.get(), 0};
    // A picture with some structure, so that quality changes the coded stream.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>((i * 37) ^ (i >> 7));
  }
  void TearDown() override {
    if (chdir(old_cwd) != 0) ADD_FAILURE() << "cannot return to " << old_cwd;
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // Runs smain with the first n entries of a full vector; standard error, the result in `result`.
  std::string encode(int n, int quality, const std::string& name = "out.jpg", const uint8_t* image = nullptr,
                     int expected = 0) {
    std::vector<std::string> args = {kJpegencProgram, "missing_input.yuv", std::to_string(kW), std::to_string(kH),
                                     std::to_string(quality), name, "12", "v", "lat_____", "lon_____", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    const int result = jpegenc_main(run, n, argv.data(), image != nullptr ? image : picture.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, expected) << err;
    return err;
  }
  std::string dir;
  char old_cwd[4096];
  JpegRun run;
  std::unique_ptr<sysinfo_t> si = std::make_unique<sysinfo_t>();
  std::unique_ptr<sysinfo_local_t> sl = std::make_unique<sysinfo_local_t>();
  std::vector<uint8_t> picture = std::vector<uint8_t>(size_t{kW} * kH * 2);
};

TEST_F(JpegWriterTest, QualityAboveTheCeilingEncodesAt97) {
  encode(11, 97, "q97.jpg");
  encode(11, 100, "q100.jpg");
  encode(11, 98, "q98.jpg");
  encode(11, 96, "q96.jpg");
  auto q97 = readAll("q97.jpg");
  ASSERT_GT(q97.size(), 100u);
  // Files differ only in the EXIF date when written in different seconds: compare the coded streams.
  auto stream = [](const std::vector<uint8_t>& f) {
    size_t seg = 4 + (static_cast<size_t>(f[4]) << 8 | f[5]);
    return std::vector<uint8_t>(f.begin() + static_cast<long>(seg), f.end());
  };
  EXPECT_EQ(stream(readAll("q100.jpg")), stream(q97));
  EXPECT_EQ(stream(readAll("q98.jpg")), stream(q97));
  EXPECT_NE(stream(readAll("q96.jpg")), stream(q97));
}

TEST_F(JpegWriterTest, ArgumentCountsChooseDefaults) {
  encode(4, 10);
  auto four = readAll("default_output.jpg");
  ASSERT_FALSE(four.empty());
  encode(11, 73, "explicit73.jpg");
  auto explicit73 = readAll("explicit73.jpg");
  ASSERT_FALSE(explicit73.empty());
  EXPECT_EQ(four.size(), explicit73.size()) << "four entries encode at quality 73";
  std::remove("default_output.jpg");
  encode(5, 40);
  EXPECT_FALSE(readAll("default_output.jpg").empty());
  EXPECT_TRUE(readAll("out.jpg").empty()) << "entry 5 is not read with five entries";
}

// The usage error returns the stand-alone status instead of ending the process past the run's
// tear-down.
TEST_F(JpegWriterTest, SixOrSevenEntriesPrintUsageAndReturnStatus1) {
  std::vector<std::string> args = {kJpegencProgram, "in.yuv", "64", "32", "90", "out.jpg", "1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  for (int n : {6, 7, 3}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(smain(run, n, argv.data(), picture.data()), kJpegUsageStatus) << n;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("/opt/zire/jpegenc: input-file <width> <height> <quality> output-file\n", 0), 0u) << err;
    EXPECT_FALSE(std::ifstream("out.jpg").good());
  }
}

TEST_F(JpegWriterTest, FileIsMarkerExifThenTheStreamFromItsThirdByte) {
  sl->serial_number = 7;
  encode(11, 90);
  auto f = readAll("out.jpg");
  ASSERT_GT(f.size(), 12u);
  EXPECT_EQ(f[0], 0xFF);
  EXPECT_EQ(f[1], 0xD8);
  EXPECT_EQ(f[2], 0xFF);
  EXPECT_EQ(f[3], 0xE1);
  const size_t after = 4 + (static_cast<size_t>(f[4]) << 8 | f[5]);
  ASSERT_LT(after + 2, f.size());
  EXPECT_EQ(f[after], 0xFF) << "the codec's stream continues with its next marker";
  EXPECT_NE(f[after + 1], 0xD8) << "no second start-of-image marker";
  EXPECT_EQ(f[f.size() - 2], 0xFF);
  EXPECT_EQ(f[f.size() - 1], 0xD9);
}

// Metadata that cannot be built leaves the picture standing: the marker alone keeps it a JPEG.
TEST_F(JpegWriterTest, WithoutRecordsTheFileIsStillAJpeg) {
  run.sysinfo = nullptr;
  std::string err = encode(11, 90);
  EXPECT_NE(err.find("Unable to add Jpeg Exif header"), std::string::npos) << err;
  auto f = readAll("out.jpg");
  ASSERT_GT(f.size(), 4u);
  EXPECT_EQ(f[0], 0xFF);
  EXPECT_EQ(f[1], 0xD8);
  EXPECT_EQ(f[2], 0xFF);
  EXPECT_NE(f[3], 0xE1);
  EXPECT_NE(f[3], 0xD8);
  EXPECT_EQ(f[f.size() - 2], 0xFF);
  EXPECT_EQ(f[f.size() - 1], 0xD9);
}

TEST_F(JpegWriterTest, EmptyOutputPathWritesNothing) {
  std::string err = encode(11, 90, "", nullptr, -1);
  EXPECT_NE(err.find("ERROR: can't write to file \n"), std::string::npos) << err;
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A full-size picture is above the contiguous allocator's limit: its buffers come from the run's
// open capture device, and every descriptor and buffer the writer took is given back.
TEST_F(JpegWriterTest, LargePictureBuffersComeFromTheRunsCaptureDevice) {
  constexpr uint32_t kFullW = DM355_STILL_WIDTH, kFullH = DM355_STILL_HEIGHT;
  std::vector<uint8_t> full(size_t{kFullW} * kFullH * 2);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i * 13 >> 6);
  auto encodeFull = [&](const std::string& name, int expected) {
    std::vector<std::string> args = {kJpegencProgram, "in.yuv", std::to_string(kFullW), std::to_string(kFullH), "90",
                                     name, "12", "v", "lat_____", "lon_____", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(jpegenc_main(run, 11, argv.data(), full.data()), expected);
    return testing::internal::GetCapturedStderr();
  };

  std::string err = encodeFull("refused.jpg", -1);
  EXPECT_NE(err.find("The ioctl cmd STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC is failed"), std::string::npos)
      << "no capture device, no large buffer: " << err;
  EXPECT_FALSE(std::ifstream("refused.jpg").good());

  DeviceFd video;
  ASSERT_EQ(video.open(kVideoDevice, O_RDWR | O_NONBLOCK), 0);
  run.video = &video;
  encodeFull("first.jpg", 0);  // the simulated physical memory is set up once per process
  const int before = openDescriptors();
  err = encodeFull("second.jpg", 0);
  EXPECT_EQ(err.find("is failed"), std::string::npos) << err;
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(video.is_open()) << "the run's device stays the run's";
  auto f = readAll("second.jpg");
  ASSERT_GT(f.size(), 1000u);
  EXPECT_EQ(f[f.size() - 2], 0xFF);
  EXPECT_EQ(f[f.size() - 1], 0xD9);

  // A picture already in driver memory is encoded where it is, to the same stream, and the writer
  // gives back only what it took itself: the picture's block stays the caller's.
  StillPicture block;
  ASSERT_TRUE(allocatePicture(block, video, kFullW, kFullH, 0, 0));
  ASSERT_NE(block.phys(), 0u) << "a driver block, not heap memory";
  std::memcpy(block.data(), full.data(), full.size());
  run.in_place_bytes = block.blockBytesFromData();
  const int with_block = openDescriptors();
  {
    std::vector<std::string> args = {kJpegencProgram, "in.yuv", std::to_string(kFullW), std::to_string(kFullH), "90",
                                     "in_place.jpg", "12", "v", "lat_____", "lon_____", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(jpegenc_main(run, 11, argv.data(), block.data()), 0);
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(openDescriptors(), with_block);
  auto stream = [](const std::vector<uint8_t>& file) {
    const size_t seg = 4 + (static_cast<size_t>(file[4]) << 8 | file[5]);
    return std::vector<uint8_t>(file.begin() + static_cast<long>(seg), file.end());
  };
  EXPECT_EQ(stream(readAll("in_place.jpg")), stream(f));
  EXPECT_TRUE(std::equal(full.begin(), full.end(), block.data())) << "the picture is read, not changed";
}

// The software encoder's stream goes after the EXIF segment: it starts past its own start-of-image
// marker and is complete; what it cannot code or write is refused with a reason.
TEST(SoftJpeg, StreamWithoutItsMarkerAndItsRefusals) {
  std::vector<uint8_t> pic(size_t{kW} * kH * 2);
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 7);
  std::string why;
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(softJpegEncode(pic.data(), kW, kH, 90, f, &why), 0) << why;
  std::vector<uint8_t> stream(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  ASSERT_EQ(std::fread(stream.data(), 1, stream.size(), f), stream.size());
  std::fclose(f);
  ASSERT_GT(stream.size(), 100u);
  EXPECT_EQ(stream[0], 0xFF);
  EXPECT_NE(stream[1], 0xD8) << "the marker is the EXIF segment's";
  EXPECT_EQ(stream[stream.size() - 2], 0xFF);
  EXPECT_EQ(stream[stream.size() - 1], 0xD9);

  struct Case {
    const char* legend;
    uint32_t width, height;
    int quality;
    const char* file;
  };
  const Case refused[] = {
      {"odd width: no whole pixel pairs", kW - 1, kH, 90, nullptr},
      {"no rows", kW, 0, 90, nullptr},
      {"quality above 100", kW, kH, 101, nullptr},
      {"the file refuses the stream", kW, kH, 90, "/dev/full"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.legend);
    FILE* out = c.file != nullptr ? std::fopen(c.file, "wb") : std::tmpfile();
    ASSERT_NE(out, nullptr);
    why.clear();
    setvbuf(out, nullptr, _IONBF, 0);
    EXPECT_EQ(softJpegEncode(pic.data(), c.width, c.height, c.quality, out, &why), -1);
    EXPECT_FALSE(why.empty());
    std::fclose(out);
  }
}

TEST(JpegBufferRule, ContiguousAllocatorUpToItsLimit) {
  EXPECT_TRUE(jpegUsesContigAllocator(10041439));
  EXPECT_FALSE(jpegUsesContigAllocator(10041440));
  EXPECT_FALSE(jpegUsesContigAllocator(2592 * 1944 * 2));
}

}  // namespace
