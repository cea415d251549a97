// The camera's monotonic clock and its waits: the plain system calls.
#include "platform/clock.h"
#include "platform/sem_clock.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

int64_t platform_monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int platform_sleep_ms(int64_t ms) {
  if (ms <= 0) return 0;
  const timespec until = platform_monotonic_after(ms);
  const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  if (r == 0) return 0;
  errno = r;
  return -1;
}

int platform_poll(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int platform_sem_wait(sem_t* sem, int timeout_ms) {
  const timespec until = platform_monotonic_after(timeout_ms < 0 ? 0 : timeout_ms);
  return platform_sem_clockwait(sem, &until);
}
