// The camera's monotonic clock, which every wait and time limit runs on. Never the real-time clock:
// the clock synchronisation steps that one, and a step would stretch or cut a wait by as much.
//
// On the camera this is CLOCK_MONOTONIC. A simulated camera may have a test drive it, so that
// hours of the link's waits pass in seconds; the waits below are then counted on that clock.
#pragma once

#include <semaphore.h>

#include <cstdint>

// Nanoseconds since an arbitrary start.
int64_t platform_monotonic_ns();
// Sleeps for ms milliseconds: 0, or -1 with errno EINTR when a signal handler cut it short.
int platform_sleep_ms(int64_t ms);
// Waits up to timeout_ms for one of events (as poll's) on fd: 1 ready, 0 timed out, -1 with errno
// (EINTR when a signal handler cut it short).
int platform_poll(int fd, short events, int timeout_ms);
// Waits up to timeout_ms to take sem: 0 taken, -1 with errno (ETIMEDOUT, EINTR, or the semaphore's).
int platform_sem_wait(sem_t* sem, int timeout_ms);
