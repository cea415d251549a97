// One snapwright run: everything it acquires (options, attached records, frame buffers, devices),
// owned in one place and released on one path whatever way the run ends.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "capture/ipipe.h"
#include "capture/picture_buffer.h"
#include "common/capture_params.h"
#include "common/sysinfo.h"
#include "platform/dm355_capture.h"
#include "platform/owned.h"

inline constexpr int kBannerSize = 24;

// Options of the command line (texts are owned copies of the arguments).
struct SnapwrightOptions {
  int32_t quality = 0;
  std::string output_path;
  std::string n_text;
  std::string v_text;
  std::string banner_text;
  std::string banner_position;
  uint8_t ndvi_flag = 0;
};

// A frame buffer from malloc.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using FrameBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

class SnapwrightRun {
 public:
  SnapwrightRun() = default;
  SnapwrightRun(const SnapwrightRun&) = delete;
  SnapwrightRun& operator=(const SnapwrightRun&) = delete;
  // Releases whatever tearDown has not (an exit that never reached it).
  ~SnapwrightRun() { tearDown(-1, false); }

  // The one tear-down: frees the buffers, closes the image pipe and then the capture device, logs
  // the end when log_end is set, closes the system-server client and detaches the
  // capture-parameter segment. Returns the exit result: result, or 1 when the capture device could
  // not be closed. Later calls do nothing and return result.
  int tearDown(int result, bool log_end);

  // image_settings_index of the capture-parameter segment; 0 while it is not attached.
  int32_t imageSettingsIndex() const;
  IpipeInputs ipipeInputs() const { return {sysinfo, sysinfo_local, options.ndvi_flag != 0}; }

  SnapwrightOptions options;
  StillMemRequest request{};
  FrameBuffer raw;      // the request's user buffer; frame 2 of an NDVI pair
  StillPicture picture;  // actual_yuv_buffer: the picture, its memory, geometry and room
  FrameBuffer second;   // NDVI only: frame 1
  bool sys_msg_open = false;
  sysinfo_t* sysinfo = nullptr;
  sysinfo_local_t* sysinfo_local = nullptr;
  capture_params_t* capture_params = nullptr;  // attached segment, or nullptr
  DeviceFd video;
  ImagePipe pipe;

 private:
  bool torn_down_ = false;
};

// Room to keep around a width x height picture for what the options add: above it for a top
// banner, below it for a bottom banner and the NDVI legend.
struct PictureRoom {
  size_t above = 0;
  size_t below = 0;
};
PictureRoom pictureRoomFor(const SnapwrightOptions& options, uint32_t width, uint32_t height);

// The steps of a run, each on the run it is given. 0, or -1 after logging why.
int parseOptions(SnapwrightOptions& options, int argc, char** argv);
int initCapture(SnapwrightRun& run);
// Attaches the capture-parameter segment, which another process must already keep.
int attachCaptureParams(SnapwrightRun& run);
int captureWithRetry(SnapwrightRun& run);
// The normal flow: capture with one retry, release the kernel buffer, banner and JPEG on success.
int captureNormal(SnapwrightRun& run);
// The end of both flows on a captured picture: banner, the NDVI legend when a measured vegetation
// share is given (the picture grows by its rows), and the JPEG, flagged NDVI in that case. The
// writer's result: a picture not written is a failed run.
int finishPicture(SnapwrightRun& run, std::optional<double> ndvi_vegetation_percent);
// A whole run from the command line; its result is the exit status (0, -1 for 255, or 1).
int runSnapwright(SnapwrightRun& run, int argc, char** argv);
