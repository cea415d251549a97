// snapwright: one still picture per run. The entry routine and the entry points of its steps, each
// on the run the entry routine is running.
#pragma once

#include <cstdint>

#include "capture/elapsed.h"
#include "capture/run.h"

int parseOptions(int argc, char** argv);
int initCapture();
int captureWithRetry();

// The entry routine of one run; its result is the exit status (0, -1 for 255, or 1).
int snapwright_main(int argc, char** argv);
