// snapwright's milliseconds counter, the common origin of every "ms" value in its log lines.
#pragma once

#include <cstdint>

// Milliseconds since the first call (which returns 0 and fixes the origin).
int32_t getElapsedMs();
