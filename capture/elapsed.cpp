// The counter's origin is process-wide: one run per process, and every module's timing line counts
// from the same start.
#include "capture/elapsed.h"

#include <sys/time.h>

namespace {
int64_t g_time_base = 0;
}  // namespace

int32_t getElapsedMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  if (g_time_base == 0) g_time_base = now;
  return static_cast<int32_t>(now - g_time_base);
}
