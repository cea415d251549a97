// Named points in a program where a test may stop it, to look at what it has left on disk at that
// moment or to kill it there. The camera's back-end has none; the simulated camera stops the
// process (SIGSTOP) at a point its fault switch "stop.<name>" names.
#pragma once

void platform_stop_point(const char* name);
