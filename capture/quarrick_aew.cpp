// Exposure settling over the readings kept in sysinfo_local, where the rest of the camera sees them.
#include "capture/quarrick_aew.h"

#include <time.h>

#include "capture/sensor.h"
#include "common/logger.h"

#define MOD "quarrick_aew"

namespace {

constexpr int32_t kBrightnessLow = 64;
constexpr int32_t kBrightnessHigh = 76;
constexpr int32_t kStableReadings = 4;  // settled on the fifth unchanged reading
constexpr int64_t kTimeoutSeconds = 30;

// The limit is an interval: a datalogger setting the camera's clock must neither stretch nor end it.
int64_t realNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

void realPause() {
  timespec ts{0, 100 * 1000 * 1000};
  while (nanosleep(&ts, &ts) == -1) {
  }
}

const AewClock kRealClock{realNow, realPause};
const AewClock* g_clock = &kRealClock;

}  // namespace

void aewSetClock(const AewClock* clock) { g_clock = clock != nullptr ? clock : &kRealClock; }

int checkExposure(const DeviceFd& video, sysinfo_local_t* local) {
  sysinfo_local_t* s = local;
  if (s == nullptr) return kExposureSettling;
  if (s->exposure_done != 0) return kExposureSettled;
  if (s->exposure_stable == 0) {
    int32_t exposure = s->sensor_exposure, gain = s->sensor_gain, brightness = s->sensor_brightness;
    if (sensorGetStatus(video, &exposure, &gain, &brightness) >= 0) {
      s->sensor_exposure = exposure;
      s->sensor_gain = gain;
      s->sensor_brightness = brightness;
    }
    uint16_t r = 0, g = 0, b = 0;
    sensorGetWbGains(video, &r, &g, &b);
    s->sensor_red_gain = r;
    s->sensor_green_gain = g;
    s->sensor_blue_gain = b;
    if (s->sensor_exposure == s->sensor_exposure_prev && s->sensor_gain == s->sensor_gain_prev)
      s->exposure_stable_count = s->exposure_stable_count + 1;
    else
      s->exposure_stable_count = 0;
    s->sensor_exposure_prev = s->sensor_exposure;
    s->sensor_gain_prev = s->sensor_gain;
    const bool outside = s->sensor_brightness < kBrightnessLow || s->sensor_brightness > kBrightnessHigh;
    if (outside && s->exposure_stable_count <= kStableReadings) return kExposureSettling;
    s->exposure_stable = 1;
    s->exposure_stable_count = 0;
  }
  if (s->exposure_go == 0) return kExposureNotReleased;
  s->exposure_done = 1;
  return kExposureSettled;
}

int waitExposure(const DeviceFd& video, sysinfo_local_t* local, int level) {
  const int64_t deadline = g_clock->now_seconds() + kTimeoutSeconds;
  for (;;) {
    if (g_clock->now_seconds() >= deadline) return 1;
    int r = checkExposure(video, local);
    if (r <= level) return 0;
    LOG_LINE(MOD, kLogLevelInfo, "Exposure %i\n", r);
    g_clock->pause_poll();
  }
}
