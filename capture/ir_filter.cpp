// Infrared-cut filter and the NDVI frame pair: one raw frame in each filter state, same exposure.
#include "capture/ir_filter.h"

#include <fcntl.h>

#include <cstdint>

#include "capture/capture_device.h"
#include "capture/quarrick_aew.h"
#include "capture/run.h"
#include "capture/sensor.h"
#include "common/logger.h"
#include "platform/an41908a.h"
#include "platform/owned.h"

#define MOD "ir_filter"

int switchIrFilter(uint8_t state) {
  DeviceFd lens;
  if (lens.open(kLensDevice, O_RDWR) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error opening an41908a device\n");
    return -1;
  }
  LOG_LINE(MOD, kLogLevelInfo, "Switch IR filter %i\n", state);
  dev_ioctl(lens.get(), AN41908A_IRCUT_SET, reinterpret_cast<void*>(uintptr_t{state}));
  return 0;
}

int captureNdviPair(SnapwrightRun& run) {
  if (switchIrFilter(0) < 0) return -1;
  if (waitExposure(run.video, run.sysinfo_local, kExposureSettled) != 0) return -1;
  if (sensorManualMode(run.video) < 0) return -1;

  int32_t exposure = 0, gain = 0, brightness = 0;
  uint16_t red = 0, green = 0, blue = 0;
  sensorGetStatus(run.video, &exposure, &gain, &brightness);
  sensorGetWbGains(run.video, &red, &green, &blue);
  LOG_LINE(MOD, kLogLevelInfo, "Image sensor parameters (Exp: %ld - Gain: %i - Bright: %i - R: %i - G: %i - B: %i)\n",
           static_cast<long>(exposure), gain, brightness, red, green, blue);

  // Every begin of the series gets its end, also when the second switch fails: the driver is not
  // left in the middle of a series.
  xioctl(run.video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_BEGIN, &run.request);
  auto end_series = [&] { xioctl(run.video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_CAPTURE_END, &run.request); };
  if (grabRawFrame(run.video, &run.request, run.second.get()) < 0) {
    end_series();
    return -1;
  }
  if (switchIrFilter(1) < 0) {
    end_series();
    return -1;
  }
  // Frame 2 goes into the raw buffer, from where it reaches the image pipe: the picture may be a
  // driver block that only the pipe and the codec should touch.
  const int grabbed = grabRawFrame(run.video, &run.request, run.raw.get());
  end_series();
  return grabbed < 0 ? -1 : 0;
}
