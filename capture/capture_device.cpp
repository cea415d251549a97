// Raw capture device: open and configure the front end, capture frames, hand them to the image pipe.
#include "capture/capture_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/elapsed.h"
#include "capture/ipipe.h"
#include "capture/sensor.h"
#include "common/logger.h"
#include "platform/device.h"

#define MOD "capture_device"

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = dev_ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

namespace {

// Non-zero words of the three configuration images: byte offset, then the value for modes 0, 1, 2.
struct CcdcWord {
  uint16_t offset;
  uint32_t mode[3];
};
constexpr CcdcWord kCcdcWords[] = {
    {8, {1, 8, 0}},
    {12, {0, 1, 0}},
    {16, {2592, 2597, 720}},
    {20, {1944, 1944, 576}},
    {40, {0, 0x01000100, 0x01000100}},
    {44, {0, 0x01000100, 0x01000100}},
    {48, {2, 0, 0}},
    {52, {2, 2, 2}},
    {56, {2, 2, 2}},
    {68, {2000, 2000, 2000}},
    {76, {6, 6, 6}},
    {88, {0, 0, 2}},
    {96, {1, 1, 1}},
    {108, {750, 0, 208}},
    {4652, {1, 1, 0}},
    {4656, {2, 2, 0}},
    {4660, {2, 2, 0}},
    {4664, {7, 7, 0}},
    {4668, {7, 7, 0}},
    {4672, {20, 20, 0}},
    {4676, {1279, 1279, 0}},
    {4680, {15, 15, 0}},
    {4684, {959, 959, 0}},
    {4688, {640, 640, 0}},
    {4692, {651, 651, 0}},
    {4696, {2, 2, 0}},
    {4704, {1, 1, 0}},
    {4708, {1, 1, 0}},
    {4716, {2, 2, 0}},
    {4760, {0x00010101, 0x00010101, 0}},
    {4776, {0x00010101, 0x00010101, 0}},
    {4800, {1, 1, 0}},
    {4808, {2, 2, 0}},
    {4928, {1, 1, 0}},
    {4936, {2, 2, 0}},
};

constexpr std::array<CcdcRawConfig, 3> makeCcdcImages() {
  std::array<CcdcRawConfig, 3> images{};
  for (int m = 0; m < 3; ++m)
    for (const CcdcWord& w : kCcdcWords) ccdc_word(images[static_cast<size_t>(m)], w.offset) = w.mode[m];
  return images;
}
constexpr std::array<CcdcRawConfig, 3> kCcdcImages = makeCcdcImages();

struct SensorInit {
  uint16_t reg;
  uint16_t value;
};
constexpr SensorInit kSensorStartup[] = {{0x3A0F, 0x4C}, {0x3A10, 0x40}, {0x3A1B, 0x4C}, {0x3A1E, 0x40}};

}  // namespace

const CcdcRawConfig& ccdcRawConfigImage(int mode) {
  return kCcdcImages[static_cast<size_t>(mode >= 0 && mode < 3 ? mode : 0)];
}

int openVideoDevice(DeviceFd& video, StillMemRequest* request, const sysinfo_local_t* local) {
  struct stat st {};
  if (dev_stat(kVideoDevice, &st) == -1) {
    LOG_LINE(MOD, kLogLevelError, "unable to identify '%s': %s\n", kVideoDevice, std::strerror(errno));
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    LOG_LINE(MOD, kLogLevelError, "%s is not device\n", kVideoDevice);
    return -1;
  }
  if (const int r = video.open(kVideoDevice, O_RDWR | O_NONBLOCK); r < 0) {
    LOG_LINE(MOD, kLogLevelError, "failed to open '%s': %s\n", kVideoDevice, std::strerror(-r));
    return -1;
  }
  if (xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, request) == -1) {
    LOG_LINE(MOD, kLogLevelError, "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC is failed\n");
    return -1;
  }
  LOG_LINE(MOD, kLogLevelInfo, "kernel phy addresss = %p\n", reinterpret_cast<void*>(static_cast<uintptr_t>(request->phys_addr)));

  uint64_t std_id = VPFE_STD_STILL;
  if (xioctl(video.get(), VIDIOC_S_STD, &std_id) == -1) {
    LOG_LINE(MOD, kLogLevelError, "ioctl VIDIOC_S_STD is failed\n");
    return -1;
  }

  const int mode = local != nullptr ? local->sensor_mode : 1;
  if (mode == 1 && local != nullptr) {
    for (const SensorInit& s : kSensorStartup) sensorWriteReg(video, s.reg, s.value);
    if (local->sensor_settle_flag != 0) {
      sensorWriteReg(video, 0x3A00, 0x3C);
      sleep(5);
    }
    sensorSetExposure(video, static_cast<uint32_t>(local->sensor_exposure), local->sensor_gain);
    sensorSetWbGains(video, static_cast<uint16_t>(local->sensor_red_gain),
                     static_cast<uint16_t>(local->sensor_green_gain), static_cast<uint16_t>(local->sensor_blue_gain));
  }

  CcdcRawConfig config = ccdcRawConfigImage(mode);
  if (xioctl(video.get(), VPFE_CMD_CONFIG_CCDC_RAW, &config) == -1) {
    LOG_LINE(MOD, kLogLevelError, "ioctl VPFE_CMD_CONFIG_CCDC_RAW is failed\n");
    return -1;
  }

  VpfeFormat fmt{};
  fmt.type = VPFE_BUF_TYPE_VIDEO_CAPTURE;
  fmt.width = request->width;
  fmt.height = request->height;
  fmt.pixelformat = VPFE_PIX_FMT_YUYV;
  fmt.field = VPFE_FIELD_NONE;
  if (xioctl(video.get(), VPFE_S_FMT, &fmt) == -1) {
    LOG_LINE(MOD, kLogLevelError, "ioctl VPFE_S_FMT is failed\n");
    return -1;
  }
  return 0;
}

int captureStill(const DeviceFd& video, ImagePipe& pipe, StillMemRequest* request, uint8_t* destination,
                 uint32_t destination_phys) {
  xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN, request);
  if (xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, request) != 0) {
    LOG_LINE(MOD, kLogLevelError, "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE is failed\n");
    return -1;
  }
  xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END, request);
  LOG_LINE(MOD, kLogLevelInfo, "Processing image %i at %ld ms\n", 0, static_cast<long>(getElapsedMs()));
  if (ipipeToBuffer(pipe, request, destination, destination_phys) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Ipipe processing failed\n");
    return -1;
  }
  return 0;
}

int grabRawFrame(const DeviceFd& video, StillMemRequest* request, uint8_t* destination) {
  const uint32_t saved = request->user_buf;
  request->user_buf = dm355_user_addr(destination);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_START_CAPTURE, request) == 0) {
      request->user_buf = saved;
      LOG_LINE(MOD, kLogLevelInfo, "Acquired an image frame\n");
      return 0;
    }
  }
  LOG_LINE(MOD, kLogLevelError, "Error trying to capture frame\n");
  request->user_buf = saved;
  return -1;
}

int pushFrameToIpipe(const DeviceFd& video, ImagePipe& pipe, StillMemRequest* request, const uint8_t* source,
                     uint8_t* raw_buffer, uint8_t* destination, uint32_t destination_phys) {
  if (raw_buffer == nullptr) return -1;
  if (source != raw_buffer) std::memmove(raw_buffer, source, request->size);
  if (xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY, request) != 0) {
    LOG_LINE(MOD, kLogLevelError, "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_COPY is failed\n");
    return -1;
  }
  LOG_LINE(MOD, kLogLevelInfo, "Pass to IPIPE\n");
  if (ipipeToBuffer(pipe, request, destination, destination_phys) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Ipipe processing failed\n");
    return -1;
  }
  return 0;
}

int releaseStillBuffer(const DeviceFd& video, StillMemRequest* request) {
  if (request->phys_addr == 0) return 0;
  int result = 0;
  if (xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, request) == -1) {
    LOG_LINE(MOD, kLogLevelError, "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC is failed\n");
    result = -1;
  }
  request->phys_addr = 0;
  return result;
}

int closeVideoDevice(DeviceFd& video) {
  if (const int r = video.close(); r < 0) {
    std::fprintf(stderr, "%s error %d, %s\n", "close", -r, std::strerror(-r));
    return -1;
  }
  return 0;
}
