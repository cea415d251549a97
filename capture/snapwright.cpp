// snapwright entry routine: builds the run object and runs it. The argument-less entry points work
// on the run in progress; outside a run they fail.
#include "capture/snapwright.h"

#include "common/logger.h"

#define MOD "snapwright"

namespace {
SnapwrightRun* g_run = nullptr;  // the run snapwright_main is running, behind the entry points
}  // namespace

int parseOptions(int argc, char** argv) { return g_run != nullptr ? parseOptions(g_run->options, argc, argv) : -1; }

int initCapture() { return g_run != nullptr ? initCapture(*g_run) : -1; }

int captureWithRetry() { return g_run != nullptr ? captureWithRetry(*g_run) : -1; }

int snapwright_main(int argc, char** argv) {
  logger_init("snapwright");
  LOG_LINE(MOD, kLogLevelInfo, "SNAPWRIGHT APPLICATION - BUILT ON %s %s\n", __DATE__, __TIME__);
  SnapwrightRun run;
  g_run = &run;
  const int status = runSnapwright(run, argc, argv);
  g_run = nullptr;
  return status;
}
