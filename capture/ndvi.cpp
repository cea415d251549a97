// NDVI pictures are not built yet: every entry point says so and fails, so -i never yields a
// picture that only looks like one.
#include "capture/ndvi.h"

#include "common/logger.h"

#define MOD "ndvi"

namespace {
int unavailable() {
  LOG_LINE(MOD, kLogLevelError, "NDVI pictures are not available in this build\n");
  return -1;
}
}  // namespace

int captureNdvi(SnapwrightRun&) { return unavailable(); }
int switchIrFilter(uint8_t) { return unavailable(); }
int captureNdviPair(SnapwrightRun&) { return unavailable(); }
int computeNdvi(uint16_t*, uint16_t*) { return unavailable(); }
int drawNdviLegend(uint8_t**, uint32_t, uint32_t) { return unavailable(); }
