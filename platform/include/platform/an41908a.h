// The lens driver of the an41908a chip on "/dev/an41908a": the infrared-cut filter request.
#pragma once

// The driver numbers this request plainly (no direction or size bits); the argument is the filter
// state itself, 0 or 1, not an address: dev_ioctl(fd, AN41908A_IRCUT_SET, (void*)(uintptr_t)state).
constexpr unsigned long AN41908A_IRCUT_SET = 14;
