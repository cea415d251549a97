// snapwright driver: options, start-up, the normal or NDVI flow with one retry, tear-down.
#include "capture/snapwright.h"

#include <getopt.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "capture/capture_device.h"
#include "capture/encode/jpeg_writer.h"
#include "capture/ipipe.h"
#include "capture/ndvi.h"
#include "capture/quarrick_aew.h"
#include "capture/render/banner.h"
#include "capture/sensor.h"
#include "common/logger.h"
#include "common/sys_msg_drv.h"

#define MOD "snapwright"

int32_t g_quality = 0;
std::string g_output_path;
std::string g_n_text;
std::string g_v_text;
std::string g_banner_text;
std::string g_banner_position;
uint8_t g_ndvi_flag = 0;

StillMemRequest g_capture_request{};
uint8_t* g_raw_buffer = nullptr;
uint8_t* actual_yuv_buffer = nullptr;
uint8_t* g_second_buffer = nullptr;
sysinfo_t* g_sysinfo = nullptr;
sysinfo_local_t* g_sysinfo_local = nullptr;
uint8_t* g_capture_params = nullptr;

namespace {

constexpr uint32_t kWidth = DM355_STILL_WIDTH;
constexpr uint32_t kHeight = DM355_STILL_HEIGHT;
constexpr int kRealtimePriority = 5;

int64_t g_time_base = 0;

}  // namespace

int32_t getElapsedMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  if (g_time_base == 0) g_time_base = now;
  return static_cast<int32_t>(now - g_time_base);
}

int32_t captureImageSettingsIndex() {
  if (g_capture_params == nullptr) return 0;
  int32_t index;
  std::memcpy(&index, g_capture_params + kImageSettingsIndexOffset, sizeof index);
  return index;
}

int parseOptions(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) LOG_LINE(MOD, kLogLevelInfo, "Arg %i - \"%s\"\n", i, argv[i]);
  optind = 0;  // a full rescan, also when called more than once in a process
  int c;
  while ((c = getopt(argc, argv, "w:h:q:f:n:v:b:p:i")) != -1) {
    switch (c) {
      case 'q':
        g_quality = std::atoi(optarg);
        break;
      case 'f':
        g_output_path = optarg;
        break;
      case 'n':
        g_n_text = optarg;
        break;
      case 'v':
        g_v_text = optarg;
        break;
      case 'b':
        g_banner_text = optarg;
        break;
      case 'p':
        g_banner_position = optarg;
        break;
      case 'i':
        g_ndvi_flag = 1;
        break;
      default:  // -w, -h and unknown options: accepted or reported by getopt, no effect
        break;
    }
  }
  return 0;
}

int initCapture() {
  sched_param sp{};
  sp.sched_priority = kRealtimePriority;
  if (sched_setscheduler(0, SCHED_RR, &sp) != 0)
    LOG_LINE(MOD, kLogLevelInfo, "real-time scheduling not granted (%m), running at normal priority\n");
  getElapsedMs();

  if (sys_msg_init(kSysMsgKey, kClientSnapwright) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error getting shared memory (%m)\n");
    return -1;
  }
  g_sysinfo = sys_msg_get_sysinfo();
  if (g_sysinfo == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "Error (%m)\n");
    return -1;
  }
  g_sysinfo_local = sys_msg_get_sysinfo_local();
  if (g_sysinfo_local == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "Error (%m)\n");
    return -1;
  }

  g_capture_request = StillMemRequest{};
  g_capture_request.width = kWidth;
  g_capture_request.height = kHeight;
  g_capture_request.size = kWidth * kHeight * 2;
  const uint32_t size = g_capture_request.size;
  LOG_LINE(MOD, kLogLevelMilestone, "[snapwright] still capture [%dx%d] is started\n", static_cast<int>(kWidth),
           static_cast<int>(kHeight));

  g_raw_buffer = static_cast<uint8_t*>(std::malloc(size));
  if (g_raw_buffer == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "malloc for %d bytes failed\n", static_cast<int>(size));
    return -1;
  }
  g_capture_request.user_buf = dm355_user_addr(g_raw_buffer);
  LOG_LINE(MOD, kLogLevelInfo, "before opening of the video device : %ld ms\n", static_cast<long>(getElapsedMs()));

  auto fail = [] {
    std::free(g_raw_buffer);
    g_raw_buffer = nullptr;
    return -1;
  };
  if (openVideoDevice(&g_capture_request) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error opening video device\n");
    return fail();
  }
  if (initIpipe(&g_capture_request) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error configuring ipipe\n");
    return fail();
  }
  LOG_LINE(MOD, kLogLevelInfo, "Settings from encoder rGain: %i gGain: %i bGain: %i temp: %i\n", g_sysinfo->wb_red_gain,
           g_sysinfo->wb_green_gain, g_sysinfo->wb_blue_gain, g_sysinfo->wb_colour_temp);
  actual_yuv_buffer = static_cast<uint8_t*>(std::malloc(size));
  if (actual_yuv_buffer == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "failed to allocate memory for actual_yuv_buffer\n");
    return fail();
  }
  if (g_ndvi_flag != 0) {
    g_second_buffer = static_cast<uint8_t*>(std::malloc(size));
    if (g_second_buffer == nullptr) {
      LOG_LINE(MOD, kLogLevelError, "failed to allocate memory for actual_yuv_buffer\n");
      return fail();
    }
  }
  return 0;
}

int captureWithRetry() {
  if (g_sysinfo_local->sensor_mode != 1) return -1;
  waitExposure(kExposureNotReleased);
  if (captureStill(&g_capture_request, actual_yuv_buffer) == 0) return 0;
  LOG_LINE(MOD, kLogLevelError, "Capture failed, retrying\n");
  if (captureStill(&g_capture_request, actual_yuv_buffer) == 0) return 0;
  LOG_LINE(MOD, kLogLevelError, "Failed capture again\n");
  return -1;
}

int snapwright_main(int argc, char** argv) {
  logger_init("snapwright");
  LOG_LINE(MOD, kLogLevelInfo, "SNAPWRIGHT APPLICATION - BUILT ON %s %s\n", __DATE__, __TIME__);
  if (parseOptions(argc, argv) < 0) return -1;
  if (initCapture() < 0) return -1;

  const int shmid = shmget(static_cast<key_t>(kCaptureParamKey), kCaptureParamSize, 0);
  if (shmid == -1) {
    LOG_LINE(MOD, kLogLevelError, "Failed to ceate/get shared memory id\n");
    return -1;
  }
  void* params = shmat(shmid, nullptr, 0);
  if (params == reinterpret_cast<void*>(-1)) {
    LOG_LINE(MOD, kLogLevelError, "Failed to attach shared memory\n");
    return -1;
  }
  g_capture_params = static_cast<uint8_t*>(params);

  int result;
  if (g_ndvi_flag != 0) {
    LOG_LINE(MOD, kLogLevelInfo, "Do NDVI Capture\n");
    sensorWriteReg(0x5001, 1);
    result = captureNdvi();
    g_sysinfo_local->exposure_go = 0;
  } else {
    sensorWriteReg(0x5001, 0);
    result = captureWithRetry();
    releaseStillBuffer();
    if (result == 0) {
      addStillBanner(&g_capture_request.width, &g_capture_request.height, g_banner_position.c_str(),
                     g_banner_text.c_str(), &actual_yuv_buffer);
      saveJpeg(g_capture_request.width, g_capture_request.height, g_quality, g_output_path.c_str(),
               g_n_text.c_str(), g_v_text.c_str(), g_sysinfo->gps_latitude, g_sysinfo->gps_longitude, 0,
               actual_yuv_buffer);
    }
  }

  std::free(actual_yuv_buffer);
  actual_yuv_buffer = nullptr;
  std::free(g_second_buffer);
  g_second_buffer = nullptr;
  std::free(g_raw_buffer);
  g_raw_buffer = nullptr;
  if (g_ipipe_fd > 0) {
    closeIpipe();
    g_ipipe_fd = -1;
  }
  if (g_video_fd > 0) closeVideoDevice();
  LOG_LINE(MOD, kLogLevelInfo, "application terminated  : %ld ms\n", static_cast<long>(getElapsedMs()));
  sys_msg_exit();
  return result;
}
