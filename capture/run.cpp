// The steps of one snapwright run over the run object: options, start-up, the normal or NDVI flow
// with one retry, and the tear-down every exit goes through.
#include "capture/run.h"

#include <getopt.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "capture/capture_device.h"
#include "capture/elapsed.h"
#include "capture/encode/jpeg_writer.h"
#include "capture/ndvi.h"
#include "capture/quarrick_aew.h"
#include "capture/render/banner.h"
#include "capture/render/ndvi_render.h"
#include "capture/sensor.h"
#include "common/logger.h"
#include "common/sys_msg_drv.h"

#define MOD "snapwright"

namespace {

constexpr uint32_t kWidth = DM355_STILL_WIDTH;
constexpr uint32_t kHeight = DM355_STILL_HEIGHT;
constexpr int kRealtimePriority = 5;
constexpr uint16_t kSensorFlowRegister = 0x5001;  // set to 1 before an NDVI pair, 0 before a natural picture

// A frame buffer the capture driver fills whole: its pages are faulted in up front, so the program
// pays its own buffer's first touch in one call rather than a trap per page inside the driver's copy.
FrameBuffer allocateFrame(size_t size) { return FrameBuffer(heapFrame(size, true)); }

}  // namespace

int SnapwrightRun::tearDown(int result, bool log_end) {
  if (torn_down_) return result;
  torn_down_ = true;
  picture.reset();
  second.reset();
  raw.reset();
  closeIpipe(pipe);
  if (video.is_open() && closeVideoDevice(video) < 0) {
    // The close error is on standard error; the run ends with status 1 and no end line.
    result = 1;
    log_end = false;
  }
  if (log_end)
    LOG_LINE(MOD, kLogLevelInfo, "application terminated  : %ld ms\n", static_cast<long>(getElapsedMs()));
  if (sys_msg_open) {
    sys_msg_exit();
    sys_msg_open = false;
  }
  sysinfo = nullptr;
  sysinfo_local = nullptr;
  if (capture_params != nullptr) {
    shmdt(capture_params);
    capture_params = nullptr;
  }
  return result;
}

int32_t SnapwrightRun::imageSettingsIndex() const {
  return capture_params != nullptr ? capture_params->image_settings_index : 0;
}

int parseOptions(SnapwrightOptions& options, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) LOG_LINE(MOD, kLogLevelInfo, "Arg %i - \"%s\"\n", i, argv[i]);
  optind = 0;  // a full rescan, also when called more than once in a process
  int c;
  while ((c = getopt(argc, argv, "w:h:q:f:n:v:b:p:i")) != -1) {
    switch (c) {
      case 'q':
        options.quality = std::atoi(optarg);
        break;
      case 'f':
        options.output_path = optarg;
        break;
      case 'n':
        options.n_text = optarg;
        break;
      case 'v':
        options.v_text = optarg;
        break;
      case 'b':
        options.banner_text = optarg;
        break;
      case 'p':
        options.banner_position = optarg;
        break;
      case 'i':
        options.ndvi_flag = 1;
        break;
      default:  // -w, -h and unknown options: accepted or reported by getopt, no effect
        break;
    }
  }
  return 0;
}

int initCapture(SnapwrightRun& run) {
  sched_param sp{};
  sp.sched_priority = kRealtimePriority;
  if (sched_setscheduler(0, SCHED_RR, &sp) != 0)
    LOG_LINE(MOD, kLogLevelInfo, "real-time scheduling not granted (%m), running at normal priority\n");
  getElapsedMs();

  if (sys_msg_init(kSysMsgKey, kClientSnapwright) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error getting shared memory (%m)\n");
    return -1;
  }
  run.sys_msg_open = true;
  run.sysinfo = sys_msg_get_sysinfo();
  if (run.sysinfo == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "Error (%m)\n");
    return -1;
  }
  run.sysinfo_local = sys_msg_get_sysinfo_local();
  if (run.sysinfo_local == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "Error (%m)\n");
    return -1;
  }

  run.request = StillMemRequest{};
  run.request.width = kWidth;
  run.request.height = kHeight;
  run.request.size = kWidth * kHeight * 2;
  const uint32_t size = run.request.size;
  LOG_LINE(MOD, kLogLevelMilestone, "[snapwright] still capture [%dx%d] is started\n", static_cast<int>(kWidth),
           static_cast<int>(kHeight));

  run.raw = allocateFrame(size);
  if (run.raw == nullptr) {
    LOG_LINE(MOD, kLogLevelError, "malloc for %d bytes failed\n", static_cast<int>(size));
    return -1;
  }
  run.request.user_buf = dm355_user_addr(run.raw.get());
  LOG_LINE(MOD, kLogLevelInfo, "before opening of the video device : %ld ms\n", static_cast<long>(getElapsedMs()));

  if (openVideoDevice(run.video, &run.request, run.sysinfo_local) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error opening video device\n");
    return -1;
  }
  if (initIpipe(run.pipe, &run.request, run.ipipeInputs()) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error configuring ipipe\n");
    return -1;
  }
  LOG_LINE(MOD, kLogLevelInfo, "Settings from encoder rGain: %i gGain: %i bGain: %i temp: %i\n",
           run.sysinfo->wb_red_gain, run.sysinfo->wb_green_gain, run.sysinfo->wb_blue_gain,
           run.sysinfo->wb_colour_temp);
  const PictureRoom room = pictureRoomFor(run.options, kWidth, kHeight);
  if (!allocatePicture(run.picture, run.video, kWidth, kHeight, room.above, room.below)) {
    LOG_LINE(MOD, kLogLevelError, "failed to allocate memory for actual_yuv_buffer\n");
    return -1;
  }
  if (run.options.ndvi_flag != 0) {
    run.second = allocateFrame(size);
    if (run.second == nullptr) {
      LOG_LINE(MOD, kLogLevelError, "failed to allocate memory for actual_yuv_buffer\n");
      return -1;
    }
  }
  return 0;
}

// The picture has room for what is added to it from the start. A driver block cannot grow at all,
// and growing a 10 MB heap buffer in place is rarely possible: a moved buffer costs a fresh first
// touch of every page on its next read.
PictureRoom pictureRoomFor(const SnapwrightOptions& options, uint32_t width, uint32_t height) {
  const std::string& position = options.banner_position;
  const size_t band = position == "TOP" || position == "BOTTOM" ? stillBannerTopBytes(width, height) : 0;
  const size_t legend = options.ndvi_flag != 0 ? size_t{width} * 2 * kNdviLegendRows : 0;
  return {position == "TOP" ? band : 0, (position == "TOP" ? 0 : band) + legend};
}

int attachCaptureParams(SnapwrightRun& run) {
  const int shmid = shmget(kCaptureParamKey, kCaptureParamSize, 0);
  if (shmid == -1) {
    LOG_LINE(MOD, kLogLevelError, "Failed to ceate/get shared memory id\n");
    return -1;
  }
  void* params = shmat(shmid, nullptr, 0);
  if (params == reinterpret_cast<void*>(-1)) {
    LOG_LINE(MOD, kLogLevelError, "Failed to attach shared memory\n");
    return -1;
  }
  run.capture_params = static_cast<capture_params_t*>(params);
  return 0;
}

int captureWithRetry(SnapwrightRun& run) {
  if (run.sysinfo_local == nullptr || run.sysinfo_local->sensor_mode != 1) return -1;
  waitExposure(run.video, run.sysinfo_local, kExposureNotReleased);
  if (captureStill(run.video, run.pipe, &run.request, run.picture.data(), run.picture.phys()) == 0) return 0;
  LOG_LINE(MOD, kLogLevelError, "Capture failed, retrying\n");
  if (captureStill(run.video, run.pipe, &run.request, run.picture.data(), run.picture.phys()) == 0) return 0;
  LOG_LINE(MOD, kLogLevelError, "Failed capture again\n");
  return -1;
}

int captureNormal(SnapwrightRun& run) {
  sensorWriteReg(run.video, kSensorFlowRegister, 0);
  const int result = captureWithRetry(run);
  releaseStillBuffer(run.video, &run.request);
  if (result != 0) return result;
  return finishPicture(run, std::nullopt);
}

int finishPicture(SnapwrightRun& run, std::optional<double> ndvi_vegetation_percent) {
  // The banner and the legend grow the picture into the room kept for them.
  addStillBanner(run.picture, run.options.banner_position.c_str(), run.options.banner_text.c_str());
  if (ndvi_vegetation_percent) drawNdviLegend(run.picture, *ndvi_vegetation_percent);
  const JpegRun writer{&run.video, run.sysinfo, run.sysinfo_local, run.imageSettingsIndex()};
  const SnapwrightOptions& o = run.options;
  return saveJpeg(writer, run.picture, o.quality, o.output_path.c_str(), o.n_text.c_str(), o.v_text.c_str(),
                  run.sysinfo->gps_latitude, run.sysinfo->gps_longitude, ndvi_vegetation_percent ? 1 : 0);
}

int runSnapwright(SnapwrightRun& run, int argc, char** argv) {
  // Early failures end the run at once, but still through the tear-down: nothing stays open.
  if (parseOptions(run.options, argc, argv) < 0) return run.tearDown(-1, false);
  if (initCapture(run) < 0) return run.tearDown(-1, false);
  if (attachCaptureParams(run) < 0) return run.tearDown(-1, false);

  int result;
  if (run.options.ndvi_flag != 0) {
    LOG_LINE(MOD, kLogLevelInfo, "Do NDVI Capture\n");
    sensorWriteReg(run.video, kSensorFlowRegister, 1);
    result = captureNdvi(run);
    run.sysinfo_local->exposure_go = 0;
  } else {
    result = captureNormal(run);
  }
  return run.tearDown(result, true);
}
