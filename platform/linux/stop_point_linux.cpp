// No test stops the camera's programs: every stop point is a no-op.
#include "platform/stop_point.h"

void platform_stop_point(const char*) {}
