// Deadlines and semaphore waits on the monotonic clock, for waits that must neither stretch nor end
// early when the real-time clock is stepped.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <cstdint>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
#endif

// The monotonic clock's reading ms milliseconds from now, as an absolute deadline.
inline timespec platform_monotonic_after(int64_t ms) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// sem_clockwait(CLOCK_MONOTONIC); 0 when the semaphore was taken, else -1 with errno. ThreadSanitizer
// does not intercept sem_clockwait, so a taken semaphore is announced to it as sem_wait would be:
// what the poster wrote before sem_post happens before what the taker reads.
inline int platform_sem_clockwait(sem_t* sem, const timespec* until) {
  const int r = sem_clockwait(sem, CLOCK_MONOTONIC, until);
#if defined(__SANITIZE_THREAD__)
  if (r == 0) __tsan_acquire(sem);
#endif
  return r;
}
