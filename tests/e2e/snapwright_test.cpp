// snapwright on the simulated camera: the picture file, its EXIF, and the failure paths driven by
// the drivers' fault switches (exit status and log lines).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/capture_params.h"
#include "common/sysinfo.h"
#include "tests/capture/exiftool_tags.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

using test_support::attach;
using test_support::root;

struct RunResult {
  int status = -1;  // exit status, 128 + signal when a signal ended it, -1 when it overran
  std::string err;  // standard error
  std::string log;  // lines the log process wrote during the run
  std::string open_at_exit;  // the simulated devices' report of what the run left open
};

// Runs a program found on PATH with extra environment entries; waits at most limit_s seconds, then
// until the log line `until` has reached the log file (the log process writes asynchronously).
RunResult runProgram(std::vector<std::string> args, const std::vector<std::string>& env = {},
                     const std::string& until = "application terminated", int limit_s = 120) {
  const std::string messages = test_support::log_path();
  test_support::wait_log_queue_drained();  // lines of the previous run must not count as this run's
  const std::streamoff before = test_support::file_size(messages);
  RunResult run;
  test_support::Spawn how;
  how.out = test_support::Spawn::Stream::inherit;
  how.env = env;
  test_support::Child child(args, how);
  if (!child.started()) {
    ADD_FAILURE() << child.error();
    return run;
  }
  const test_support::Finished done = child.finish(std::chrono::seconds(limit_s));
  if (done.overran) ADD_FAILURE() << args[0] << " did not end within " << limit_s << " s";
  run.status = done.status;
  run.err = done.err;
  run.open_at_exit = test_support::open_at_exit(child.pid());
  test_support::wait_until([&] {
    run.log = test_support::read_file(messages, before);
    return until.empty() || run.log.find(until) != std::string::npos;
  });
  return run;
}

class SnapwrightRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root().empty()) << "runs inside the simulated camera";
    ASSERT_EQ(runProgram({"orva-capparam", "0"}, {}, "").status, 0);
    si = attach<sysinfo_t>(kSysinfoKey);
    sl = attach<sysinfo_local_t>(kSysinfoLocalKey);
    ASSERT_NE(si, nullptr);
    ASSERT_NE(sl, nullptr);
    saved_local = *sl;
    sl->exposure_done = 0;
    sl->exposure_stable = 0;
    std::remove(out().c_str());
  }
  void TearDown() override {
    if (sl != nullptr) {
      *sl = saved_local;
      shmdt(sl);
    }
    if (si != nullptr) shmdt(si);
    std::remove(out().c_str());
  }
  std::string out() const { return root() + "/picture.jpg"; }
  RunResult snap(std::vector<std::string> extra, const std::string& faults = "",
                 const std::string& until = "application terminated") {
    std::vector<std::string> args{"snapwright", "-q", "90", "-f", out()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    if (!faults.empty()) env.push_back("ORVA_FAULTS=" + faults);
    RunResult run = runProgram(args, env, until);
    // Every exit, the early failures included, releases every device descriptor and mapping.
    EXPECT_EQ(run.open_at_exit, "") << "after snapwright " << faults;
    return run;
  }
  sysinfo_t* si = nullptr;
  sysinfo_local_t* sl = nullptr;
  sysinfo_local_t saved_local{};
};

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::string error;
};

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

Picture decode(const std::string& path) {
  Picture pic;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    pic.error = "no file";
    return pic;
  }
  jpeg_decompress_struct d{};
  JpegError err{};
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    c->err->format_message(c, e->message);
    longjmp(e->jump, 1);
  };
  if (setjmp(err.jump) != 0) {
    pic.error = err.message;
  } else {
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    pic.width = d.output_width;
    pic.height = d.output_height;
    pic.rgb.resize(static_cast<size_t>(pic.width) * pic.height * 3);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = pic.rgb.data() + static_cast<size_t>(d.output_scanline) * pic.width * 3;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
  }
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return pic;
}

// Seconds of the day of the first log line holding needle ("Mon DD HH:MM:SS.uuuuuu ..."), or NAN.
double logSeconds(const std::string& log, const std::string& needle) {
  size_t at = log.find(needle);
  if (at == std::string::npos) return NAN;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  int h = 0, m = 0;
  double sec = 0;
  char mon[8];
  int day = 0;
  if (std::sscanf(log.c_str() + start, "%7s %d %d:%d:%lf", mon, &day, &h, &m, &sec) != 5) return NAN;
  return h * 3600.0 + m * 60.0 + sec;
}

double number(const std::string& text) { return text.empty() ? NAN : std::strtod(text.c_str(), nullptr); }

using test_exif::exiftool;

TEST_F(SnapwrightRun, TakesANaturalPictureWithTheRecordsExif) {
  RunResult run = snap({});
  ASSERT_EQ(run.status, 0) << run.err << run.log;
  EXPECT_NE(run.log.find("[snapwright] still capture [2592x1944] is started"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("[snapwright] snapwright [2592x1944] is done"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("application terminated  : "), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("Capture failed"), std::string::npos) << run.log;

  Picture pic = decode(out());
  ASSERT_EQ(pic.error, "");
  EXPECT_EQ(pic.width, 2592u);
  EXPECT_EQ(pic.height, 1944u);
  // A natural picture: mid-range brightness, real contrast, and colour (not a grey or flat frame).
  double sum = 0, sum2 = 0, chroma = 0;
  const size_t n = pic.rgb.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const double r = pic.rgb[3 * i], g = pic.rgb[3 * i + 1], b = pic.rgb[3 * i + 2];
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    sum += y;
    sum2 += y * y;
    chroma += std::fabs(r - g) + std::fabs(b - g);
  }
  const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
  EXPECT_GT(mean, 50);
  EXPECT_LT(mean, 200);
  EXPECT_GT(sd, 15) << "flat picture";
  EXPECT_GT(chroma / n, 8) << "no colour";
  // The right half comes from the second conversion pass: it must be picture too.
  double right = 0, right2 = 0;
  size_t rn = 0;
  for (size_t y = 0; y < pic.height; y += 4)
    for (size_t x = pic.width / 2; x < pic.width; x += 4, ++rn) {
      const uint8_t* p = &pic.rgb[(y * pic.width + x) * 3];
      const double v = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      right += v;
      right2 += v * v;
    }
  const double rmean = right / rn;
  EXPECT_GT(rmean, 40);
  EXPECT_GT(std::sqrt(right2 / rn - rmean * rmean), 15);

  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  auto t = exiftool(out());
  std::string all;
  for (auto& [k, v] : t) all += k + "=" + v + "\n";
  SCOPED_TRACE(all);
  char model[16];
  std::snprintf(model, sizeof model, "ORVA-%04d", sl->serial_number);
  EXPECT_EQ(t["[IFD0] Make"], "Quarrick Scientific Canada");
  EXPECT_EQ(t["[IFD0] Model"], model);
  EXPECT_EQ(t["[IFD0] Software"], ("Ver " + std::string(field_text(sl->model_text))).substr(0, 19));
  EXPECT_EQ(t["[IFD0] Artist"], std::string(field_text(si->image_settings[0].artist)));
  EXPECT_EQ(t["[ExifIFD] UserComment"], std::string(field_text(si->image_settings[0].comment)));
  EXPECT_EQ(t["[ExifIFD] ExifImageWidth"], "2592");
  EXPECT_EQ(t["[ExifIFD] ExifImageHeight"], "1944");
  EXPECT_EQ(t["[GPS] GPSLatitudeRef"], si->gps_latitude > 0 ? "N" : "S");
  EXPECT_EQ(t["[GPS] GPSLongitudeRef"], si->gps_longitude < 0 ? "W" : "E");
  EXPECT_NEAR(number(t["[GPS] GPSLatitude"]), std::fabs(si->gps_latitude), 1e-4);
  EXPECT_NEAR(number(t["[GPS] GPSLongitude"]), std::fabs(si->gps_longitude), 1e-4);
  EXPECT_EQ(t["[ExifIFD] Exif_0xca0c"], std::to_string(sl->sensor_exposure & 0xFFFF));
  EXPECT_EQ(t["[ExifIFD] Exif_0xca08"], std::to_string(sl->ipipe_digital_gain & 0xFFFF));
  EXPECT_EQ(t["[ExifIFD] Exif_0xca01"], std::to_string(sl->camera_status_a & 0xFFFF));
  EXPECT_EQ(t.count("[ExifTool] Error"), 0u);
}

TEST_F(SnapwrightRun, OutsideBannerGrowsThePicture) {
  RunResult run = snap({"-p", "BOTTOM", "-b", "Mast 3"});
  ASSERT_EQ(run.status, 0) << run.err << run.log;
  Picture pic = decode(out());
  ASSERT_EQ(pic.error, "");
  EXPECT_EQ(pic.width, 2592u);
  EXPECT_EQ(pic.height, 1984u);
  EXPECT_NE(run.log.find("[snapwright] snapwright [2592x1984] is done"), std::string::npos) << run.log;
}

// A top band goes in front of the picture: below the band the JPEG decodes to the very pixels of
// the same picture with its band below (the band is whole blocks of rows), so the picture handed to
// the encoder is whole and where the band leaves it.
TEST_F(SnapwrightRun, TopBannerSitsAboveTheWholePicture) {
  RunResult run = snap({"-p", "BOTTOM", "-b", "Mast 3"});
  ASSERT_EQ(run.status, 0) << run.err << run.log;
  const Picture below = decode(out());
  run = snap({"-p", "TOP", "-b", "Mast 3"});
  ASSERT_EQ(run.status, 0) << run.err << run.log;
  const Picture above = decode(out());
  ASSERT_EQ(below.error, "");
  ASSERT_EQ(above.error, "");
  ASSERT_EQ(above.height, 1984u);
  ASSERT_EQ(below.height, 1984u);
  const size_t band = size_t{40} * above.width * 3;
  EXPECT_TRUE(std::equal(above.rgb.begin() + band, above.rgb.end(), below.rgb.begin()));
  EXPECT_FALSE(std::equal(above.rgb.begin(), above.rgb.begin() + band, below.rgb.begin()));
}

// The picture normally lives in the capture driver's memory, where the image pipe writes it and the
// codec reads it in place; without that memory it falls back to the heap and is copied in and out.
// Both ways give the same picture, bands and legend included.
TEST_F(SnapwrightRun, DriverMemoryAndHeapGiveTheSamePicture) {
  struct Case {
    const char* legend;
    std::vector<std::string> args;
    bool ndvi;
  };
  const Case cases[] = {
      {"top band, in the room above", {"-p", "TOP", "-b", "Mast 3"}, false},
      {"bottom band, in the room below", {"-p", "BOTTOM", "-b", "Mast 3"}, false},
      {"NDVI, top band and legend", {"-i", "-p", "TOP", "-b", "Mast 3"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Picture pictures[2];
    for (int heap = 0; heap < 2; ++heap) {
      if (c.ndvi) sl->exposure_go = 1;
      // The first "/dev/mem" mapping of the run is the picture's block; the writer's come later.
      RunResult run = snap(c.args, heap ? "mem.mmap*1" : "");
      ASSERT_EQ(run.status, 0) << run.err << run.log;
      EXPECT_EQ(run.log.find("no contiguous block for the picture") != std::string::npos, heap == 1) << run.log;
      pictures[heap] = decode(out());
      ASSERT_EQ(pictures[heap].error, "");
    }
    EXPECT_EQ(pictures[0].height, c.ndvi ? 2024u : 1984u);
    EXPECT_EQ(pictures[0].height, pictures[1].height);
    EXPECT_TRUE(pictures[0].rgb == pictures[1].rgb);
  }
}

TEST_F(SnapwrightRun, SensorModeOtherThanOneTakesNoPicture) {
  for (uint8_t mode : {0, 2}) {
    sl->sensor_mode = mode;
    RunResult run = snap({});
    EXPECT_EQ(run.status, 255) << int(mode) << run.err;
    EXPECT_NE(run.log.find("application terminated  : "), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Processing image"), std::string::npos) << run.log;
    EXPECT_FALSE(std::ifstream(out()).good());
  }
}

TEST_F(SnapwrightRun, MissingCaptureParameterSegmentFailsAfterOpeningTheDevices) {
  int id = shmget(kCaptureParamKey, 0, 0);
  ASSERT_NE(id, -1);
  ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
  RunResult run = snap({}, "", "Failed to ceate/get shared memory id");
  EXPECT_EQ(run.status, 255);
  ASSERT_NE(run.log.find("Failed to ceate/get shared memory id"), std::string::npos) << run.log;
  EXPECT_LT(run.log.find("Start ipipe init"), run.log.find("Failed to ceate/get shared memory id"));
  EXPECT_FALSE(std::ifstream(out()).good());
}

// The failure paths of the driver, each forced by a fault switch of the simulated drivers.
TEST_F(SnapwrightRun, FailurePaths) {
  struct Case {
    const char* faults;
    int status;
    const char* line;        // in the log, or on standard error when stderr is set
    const char* then;        // a later log line, or nullptr
    bool stderr_line;
    bool picture;
  };
  const Case cases[] = {
      {"video0.absent", 255, "unable to identify '/dev/video0': No such file or directory", "Error opening video device",
       false, false},
      {"video0.regular", 255, "/dev/video0 is not device", "Error opening video device", false, false},
      {"video0.open", 255, "failed to open '/dev/video0': Input/output error", "Error opening video device", false,
       false},
      {"video0.STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC*1", 255,
       "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC is failed", "Error opening video device", false, false},
      {"video0.VIDIOC_S_STD", 255, "ioctl VIDIOC_S_STD is failed", "Error opening video device", false, false},
      {"video0.VPFE_CMD_CONFIG_CCDC_RAW", 255, "ioctl VPFE_CMD_CONFIG_CCDC_RAW is failed",
       "Error opening video device", false, false},
      {"video0.VPFE_S_FMT", 255, "ioctl VPFE_S_FMT is failed", "Error opening video device", false, false},
      {"video0.STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE*1", 0, "Capture failed, retrying",
       "application terminated", false, true},
      {"video0.STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE*2", 255, "Capture failed, retrying", "Failed capture again",
       false, false},
      {"video0.close", 1, "close error 5, Input/output error", nullptr, true, true},
      {"ipipe.absent", 255, "failed to open ipipe device", "Error configuring ipipe", false, false},
      {"ipipe.IPIPE_SET_PARAM*1", 255, "IPIPE_SET_PARAM fail", "Error configuring ipipe", false, false},
      {"ipipe.IPIPE_REQBUF", 255, "IPIPE_REQBUF fail", "Error configuring ipipe", false, false},
      {"ipipe.IPIPE_QUERYBUF", 255, "IPIPE_QUERYBUF fail", "Error configuring ipipe", false, false},
      {"ipipe.mmap", 255, "cannot mmap buffer 0", "Error configuring ipipe", false, false},
      {"ipipe.reqbuf_count=1", 0, "[snapwright] snapwright [2592x1944] is done", nullptr, false, true},
      {"ipipe.IPIPE_CONVERT*1", 0, "DoIpipe: Cannot convert (Input/output error)", "Capture failed, retrying", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::remove(out().c_str());
    const std::string until = c.stderr_line ? "" : (c.then != nullptr ? c.then : c.line);
    RunResult run = snap({}, c.faults, until);
    EXPECT_EQ(run.status, c.status) << run.err << run.log;
    const std::string& where = c.stderr_line ? run.err : run.log;
    const size_t at = where.find(c.line);
    EXPECT_NE(at, std::string::npos) << where;
    if (c.then != nullptr) {
      EXPECT_NE(run.log.find(c.then, c.stderr_line ? 0 : at), std::string::npos) << run.log;
    }
    if (c.status == 0) {
      EXPECT_EQ(run.log.find("Failed capture again"), std::string::npos) << run.log;
    }
    EXPECT_EQ(std::ifstream(out()).good(), c.picture);
  }
}

// The picture's folder holds the picture alone: no temporary of the writer stays behind.
std::vector<std::string> temporaries() {
  std::vector<std::string> names;
  if (DIR* d = opendir(root().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 5 && n[0] == '.' && n.compare(n.size() - 5, 5, ".part") == 0) names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Every failure of the writer fails the run: status 255, the reason in the log, and nothing under
// the picture's name (a picture left there would be sent to the datalogger as taken).
TEST_F(SnapwrightRun, WriterFailuresFailTheRun) {
  struct Case {
    const char* legend;
    const char* faults;
    const char* path;  // under the root; the usual picture when null
    const char* line;  // in the log
  };
  const Case cases[] = {
      {"codec not created", "codec.create", nullptr, "error: can't open codec jpegenc"},
      {"parameters refused", "codec.control", nullptr, "error: could not set PARAMS: 0x8004"},
      {"encoding failed", "codec.process", nullptr,
       "Encoder frame processing FAILED, status = 0xffffffff, extendedError = 0x8004"},
      {"no memory device for the buffers", "mem.open", nullptr, "Failed to open /dev/mem"},
      {"buffer not mapped", "mem.mmap*2", nullptr, "Failed to get mapped virtual addr"},
      {"no such folder", "", "missing/picture.jpg", "ERROR: can't write to file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::string path = c.path != nullptr ? root() + "/" + c.path : out();
    std::remove(path.c_str());
    std::vector<std::string> args{"snapwright", "-q", "90", "-f", path};
    RunResult run = runProgram(args, c.faults[0] != 0 ? std::vector<std::string>{std::string("ORVA_FAULTS=") + c.faults}
                                                     : std::vector<std::string>{});
    EXPECT_EQ(run.status, 255) << run.err << run.log;
    EXPECT_EQ(run.open_at_exit, "");
    const size_t at = run.log.find(c.line);
    EXPECT_NE(at, std::string::npos) << run.log;
    EXPECT_NE(run.log.find("No picture written to " + path, at), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("is done"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("application terminated"), std::string::npos) << "through the tear-down";
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// The EXIF segment of a picture file, its two date texts blanked (runs a second apart differ there).
std::string exifSegment(const std::string& path) {
  std::string f = test_support::read_file(path);
  if (f.size() < 6 || static_cast<uint8_t>(f[2]) != 0xFF || static_cast<uint8_t>(f[3]) != 0xE1) return "";
  std::string seg = f.substr(0, 4 + (size_t{static_cast<uint8_t>(f[4])} << 8 | static_cast<uint8_t>(f[5])));
  for (size_t at = 0; (at = seg.find(':', at)) != std::string::npos; ++at)
    if (at >= 4 && at + 15 <= seg.size() && seg[at + 3] == ':' && seg[at + 6] == ' ' && seg[at + 9] == ':')
      seg.replace(at - 4, 19, 19, '#');
  return seg;
}

// Without a Codec Engine the camera still takes its picture, in software: the same EXIF segment and
// size, and pixels within the differences of two JPEG encoders at one quality setting (stated: a
// mean difference under 1 level and no sample more than 24 levels off, in decoded RGB). The
// codec's failures after a successful open still fail the run (WriterFailuresFailTheRun).
TEST_F(SnapwrightRun, WithoutTheCodecEngineThePictureIsEncodedInSoftware) {
  RunResult engine = snap({"-p", "BOTTOM", "-b", "Mast 3"});
  ASSERT_EQ(engine.status, 0) << engine.err << engine.log;
  EXPECT_EQ(engine.log.find("encoding JPEG in software"), std::string::npos) << engine.log;
  const Picture by_engine = decode(out());
  const std::string engine_exif = exifSegment(out());

  RunResult soft = snap({"-p", "BOTTOM", "-b", "Mast 3"}, "codec.engine");
  ASSERT_EQ(soft.status, 0) << soft.err << soft.log;
  const std::string line = "Codec Engine image cannot be opened: encoding JPEG in software (libjpeg-turbo)\n";
  const size_t said = soft.log.find(line);
  ASSERT_NE(said, std::string::npos) << soft.log;
  EXPECT_EQ(soft.log.find("in software", said + line.size()), std::string::npos) << "logged once";
  EXPECT_NE(soft.log.find("[snapwright] snapwright [2592x1984] is done"), std::string::npos) << soft.log;
  const Picture by_software = decode(out());
  ASSERT_EQ(by_software.error, "");
  ASSERT_EQ(by_engine.error, "");
  EXPECT_EQ(by_software.width, by_engine.width);
  EXPECT_EQ(by_software.height, by_engine.height);
  ASSERT_EQ(by_software.rgb.size(), by_engine.rgb.size());
  ASSERT_FALSE(engine_exif.empty());
  EXPECT_EQ(exifSegment(out()), engine_exif);
  double sum = 0;
  int worst = 0;
  for (size_t i = 0; i < by_engine.rgb.size(); ++i) {
    const int d = std::abs(int{by_engine.rgb[i]} - int{by_software.rgb[i]});
    sum += d;
    worst = std::max(worst, d);
  }
  EXPECT_LT(sum / by_engine.rgb.size(), 1.0);
  EXPECT_LE(worst, 24);
}

TEST_F(SnapwrightRun, EmptyOutputPathWritesNoFileAndFails) {
  RunResult run = runProgram({"snapwright", "-q", "90"});
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(run.open_at_exit, "");
  EXPECT_NE(run.err.find("ERROR: can't write to file \n"), std::string::npos) << run.err;
  EXPECT_NE(run.log.find("ERROR: can't write to file \n"), std::string::npos) << run.log;
}

// A run killed while it writes leaves the previous picture under the name, or the whole new one:
// it is stopped at each step of the writing (a stop point of the simulated camera), the name is
// looked at while it stands there, and it is killed. The next run removes what it left.
TEST_F(SnapwrightRun, KilledWhileWritingLeavesNoPartialPicture) {
  struct Case {
    const char* point;
    bool whole_new;  // the new picture is already under the name
  };
  const Case cases[] = {
      {"picture_renamed", true}, {"picture_opened", false}, {"picture_exif", false},
      {"picture_written", false}, {"picture_synced", false},
  };
  const std::string previous = "the previous picture";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    std::ofstream(out(), std::ios::binary | std::ios::trunc) << previous;
    test_support::wait_log_queue_drained();
    test_support::Spawn how;
    how.out = test_support::Spawn::Stream::inherit;
    how.env = {std::string("ORVA_FAULTS=stop.") + c.point};
    test_support::Child child({"snapwright", "-q", "90", "-f", out()}, how);
    ASSERT_TRUE(child.started()) << child.error();
    bool stopped = false;
    test_support::wait_until(
        [&] {
          int st = 0;
          const pid_t r = waitpid(child.pid(), &st, WNOHANG | WUNTRACED);
          stopped = r == child.pid() && WIFSTOPPED(st);
          return stopped || r == child.pid() || r < 0;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(stopped) << "snapwright did not reach " << c.point;
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      if (c.whole_new) {
        Picture pic = decode(out());
        EXPECT_EQ(pic.error, "");
        EXPECT_EQ(pic.height, 1944u);
      } else {
        EXPECT_EQ(test_support::read_file(out()), previous);
      }
    };
    check("stopped");
    EXPECT_EQ(temporaries().size(), c.whole_new ? 0u : 1u);
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(child.finish().status, 128 + SIGKILL);
    check("killed");
  }
  // A temporary was left by every kill before the rename; the next run clears them.
  EXPECT_FALSE(temporaries().empty());
  RunResult run = snap({});
  EXPECT_EQ(run.status, 0) << run.err << run.log;
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(decode(out()).error, "");
}

TEST_F(SnapwrightRun, SensorSettleFlagWaitsFiveSecondsAtOpen) {
  sl->sensor_settle_flag = 1;
  const auto t0 = std::chrono::steady_clock::now();
  RunResult run = snap({});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(took, std::chrono::seconds(5));
  // The wait lies between allocating the kernel buffer and configuring the image pipe.
  EXPECT_GE(logSeconds(run.log, "Start ipipe init") - logSeconds(run.log, "kernel phy addresss"), 4.9) << run.log;
}

// ---- NDVI pictures --------------------------------------------------------------------------------

std::string filterState() {
  std::ifstream f(root() + "/sim/ircut");
  std::string s;
  f >> s;
  return s;
}

// Mean colour of a square of the decoded picture.
struct Rgb {
  double r, g, b;
};
Rgb meanColour(const Picture& pic, uint32_t cx, uint32_t cy, uint32_t half) {
  Rgb m{0, 0, 0};
  int n = 0;
  for (uint32_t y = cy - half; y <= cy + half; ++y)
    for (uint32_t x = cx - half; x <= cx + half; ++x, ++n) {
      const uint8_t* p = &pic.rgb[(size_t{y} * pic.width + x) * 3];
      m.r += p[0];
      m.g += p[1];
      m.b += p[2];
    }
  return {m.r / n, m.g / n, m.b / n};
}

class NdviRun : public SnapwrightRun {
 protected:
  void SetUp() override {
    SnapwrightRun::SetUp();
    sl->exposure_go = 1;  // released by the camera's peers
  }
};

TEST_F(NdviRun, FalseColourPictureOfTheBuiltInSceneWithItsVegetationShare) {
  // The scene's own vegetation share, from how it was built (this also builds it ahead of the run).
  test_support::Spawn builtin_scene;
  builtin_scene.unset = {"ORVA_SCENE"};
  const double truth = number(test_support::run({"orva-scene", "--vegetation-percent"}, builtin_scene).out);
  ASSERT_FALSE(std::isnan(truth));
  RunResult run = runProgram({"env", "-u", "ORVA_SCENE", "snapwright", "-i", "-q", "90", "-f", out()});
  ASSERT_EQ(run.status, 0) << run.err << run.log;
  EXPECT_EQ(run.open_at_exit, "");
  for (const char* line : {"Do NDVI Capture", "Switch IR filter 0", "Image sensor parameters (Exp: ",
                           "Acquired an image frame", "Switch IR filter 1", "Do NDVI calculations",
                           "Convert to RGBG", "Pass to IPIPE", "Draw NDVI legend", "application terminated"})
    EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
  EXPECT_LT(run.log.find("Switch IR filter 0"), run.log.find("Switch IR filter 1"));
  EXPECT_EQ(sl->exposure_go, 0) << "the release is used up";
  EXPECT_EQ(filterState(), "1") << "the filter is left in";

  // The share the camera measures against the scene's truth. A cell counts as vegetation when its
  // index lies in 0.2..0.8; the scene's vegetation shows 0.6 to 0.7 and no other region comes near
  // the band, so the two can differ only where a cell straddles a vegetation edge: the cell reads one
  // site, the truth counts every site. The bushes and the forest band have about 13,000 sites of
  // edge, some 6,700 cells of 1.26 million: 0.53 points if every one went the same way.
  const double published = sl->vegetation_percent;
  EXPECT_NEAR(published, truth, 0.6);
  EXPECT_GT(sl->ndvi_average, -1.0);
  EXPECT_LT(sl->ndvi_average, 0.0) << "most of the scene is sky, water and soil";

  Picture pic = decode(out());
  ASSERT_EQ(pic.error, "");
  EXPECT_EQ(pic.width, 2592u);
  EXPECT_EQ(pic.height, 1984u) << "1944 rows and the 40-row legend";
  // False colours: a bush yellow to red (red high, blue low), water and sky blue.
  const Rgb bush = meanColour(pic, 778, 1672, 20), water = meanColour(pic, 300, 970, 20),
            sky = meanColour(pic, 1296, 300, 20);
  EXPECT_GT(bush.r, 150);
  EXPECT_LT(bush.b, 80);
  EXPECT_GT(water.b, water.r + 40);
  EXPECT_GT(sky.b, sky.r + 40);
  // The legend: dark blue at its left end, magenta at its right, between the texts.
  const Rgb left = meanColour(pic, 4, 1944 + 35, 3), right = meanColour(pic, 2585, 1944 + 35, 3);
  EXPECT_GT(left.b, left.g + 40);
  EXPECT_GT(right.r, 150);
  EXPECT_GT(right.b, 100);
  EXPECT_LT(right.g, 80);

  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  auto t = exiftool(out());
  char note[128];
  std::snprintf(note, sizeof note, "Temp: %3.1fC, Humidity: %1.0f%%, Vegetation: %.0f%%, NDVI Avg: %0.2f",
                static_cast<double>(sl->temperature), static_cast<double>(sl->humidity), sl->vegetation_percent,
                sl->ndvi_average);
  EXPECT_EQ(t["[ExifIFD] MakerNoteUnknownText"], note);
  EXPECT_EQ(t["[ExifIFD] ExifImageHeight"], "1984");
}

TEST_F(NdviRun, OutsideBannerAndLegendBothGrowThePicture) {
  RunResult run = snap({"-i", "-p", "BOTTOM", "-b", "Mast 3"});
  ASSERT_EQ(run.status, 0) << run.err << run.log;
  Picture pic = decode(out());
  ASSERT_EQ(pic.error, "");
  EXPECT_EQ(pic.width, 2592u);
  EXPECT_EQ(pic.height, 2024u);
}

// The NDVI flow's failure paths on the whole program (the exposure time-out is in the unit tests:
// it takes 30 seconds).
TEST_F(NdviRun, FailurePaths) {
  struct Case {
    const char* faults;
    const char* line;     // in the log
    const char* filter;   // the filter state left behind
    bool frames;          // whether any frame was taken
  };
  const Case cases[] = {
      {"an41908a.absent", "Error opening an41908a device", "1", false},
      {"an41908a.open", "Error opening an41908a device", "1", false},
      {"video0.STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE*5", "Error trying to capture frame", "0", false},
      {"ipipe.IPIPE_CONVERT", "Ipipe processing failed", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::ofstream(root() + "/sim/ircut") << "1\n";  // where a natural picture leaves it
    sl->exposure_go = 1;
    std::remove(out().c_str());
    RunResult run = snap({"-i"}, c.faults);
    EXPECT_EQ(run.status, 255) << run.err << run.log;
    EXPECT_EQ(run.open_at_exit, "");
    EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Acquired an image frame") != std::string::npos, c.frames) << run.log;
    EXPECT_EQ(filterState(), c.filter);
    EXPECT_FALSE(std::ifstream(out()).good());
    EXPECT_EQ(sl->exposure_go, 0);
  }
  // A capture mode other than 1 takes no NDVI picture either, and leaves the filter alone.
  sl->sensor_mode = 0;
  RunResult run = snap({"-i"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.log.find("Switch IR filter"), std::string::npos) << run.log;
}

}  // namespace
