// Exposure settling: watches the sensor's own exposure loop until it has settled.
#pragma once

#include <cstdint>

#include "common/sysinfo.h"
#include "platform/owned.h"

inline constexpr int kExposureSettled = 0;     // settled and released by exposure_go
inline constexpr int kExposureNotReleased = 1;  // settled, exposure_go not set
inline constexpr int kExposureSettling = 2;

// One check: reads the sensor's status through video and keeps the readings in local (which the
// rest of the camera sees); kExposureSettling while local is absent.
int checkExposure(const DeviceFd& video, sysinfo_local_t* local);
// 0 as soon as a check is not above level; 1 after 30 seconds.
int waitExposure(const DeviceFd& video, sysinfo_local_t* local, int level);

// The wait's clock and pause, replaceable so that the 30-second limit can be checked quickly.
struct AewClock {
  int64_t (*now_seconds)();
  void (*pause_poll)();  // the 100 ms between two checks
};
// nullptr restores the real clock.
void aewSetClock(const AewClock* clock);
