// The counter's origin is process-wide: one run per process, and every module's timing line counts
// from the same start.
#include "capture/elapsed.h"

#include <time.h>

namespace {
int64_t g_time_base = -1;
}  // namespace

// Monotonic: the clock synchronisation may set the real-time clock in the middle of a run.
int32_t getElapsedMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  if (g_time_base < 0) g_time_base = now;
  return static_cast<int32_t>(now - g_time_base);
}
