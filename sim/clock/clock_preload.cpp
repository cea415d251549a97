// Preloaded into the processes of the simulated camera: the real-time clock they read, and the
// real-time deadlines they wait for, are the camera's clock (the host's plus the offset that
// system_server keeps in $ORVA_CLOCK). Monotonic clocks and relative waits pass through untouched, as
// a real clock step leaves them. Outside a simulated camera ($ORVA_CLOCK unset) every call passes
// through.
//
// Built without 64-bit time so that the plain symbols keep the platform's own layout; where time_t is
// 32 bits, glibc's 64-bit entry points (__clock_gettime64 ...) are interposed beside them, with the
// 64-bit layouts written out here.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "camera_clock.h"

namespace {

namespace cc = sim::camera_clock;
using cc::kNsPerSec;

// A step that happens during a wait on the camera's clock is seen at the latest this long after.
constexpr int64_t kSliceNs = 100'000'000;

const cc::Page* g_page = nullptr;

__attribute__((constructor)) void map_page() {
  const char* path = cc::path_from_env();
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(cc::Page))) {
    void* m = ::mmap(nullptr, sizeof(cc::Page), PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) g_page = static_cast<const cc::Page*>(m);
  }
  ::close(fd);
}

int64_t offset() { return g_page != nullptr ? cc::read_offset(*g_page) : 0; }

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
#define NEXT(name, ...)                          \
  using name##_fn = __VA_ARGS__;                 \
  static const name##_fn real = next<name##_fn>(#name)

bool follows_realtime(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI || id == CLOCK_REALTIME_ALARM;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

template <class TS>
int64_t ns_of(const TS& ts) {
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// Stores ns into a timespec-like record; false when its seconds do not fit (32-bit time_t past 2038).
template <class TS>
bool store_ns(TS& ts, int64_t ns) {
  const int64_t sec = floor_div(ns, kNsPerSec);
  using Sec = decltype(ts.tv_sec);
  if (sec < std::numeric_limits<Sec>::min() || sec > std::numeric_limits<Sec>::max()) return false;
  ts.tv_sec = static_cast<Sec>(sec);
  ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(ns - sec * kNsPerSec);
  return true;
}

int64_t host_ns() { return cc::host_now_ns(); }

// Waits until the camera's clock reaches deadline_ns: wait(host deadline in ns) waits on the host's
// real-time clock and returns 0, ETIMEDOUT or another error number. Slices of at most kSliceNs, so a
// step during the wait moves its end, as it does on the camera.
template <class Wait>
int wait_until(int64_t deadline_ns, Wait wait) {
  for (;;) {
    const int64_t host_deadline = deadline_ns - offset();
    const int r = wait(std::min(host_deadline, host_ns() + kSliceNs));
    if (r != ETIMEDOUT) return r;
    if (host_ns() + offset() >= deadline_ns) return ETIMEDOUT;
  }
}

// One slice of a condition variable's wait: waking early is a spurious wake-up the caller already
// handles, and waiting again here could lose a signal sent while the mutex was ours.
template <class Wait>
int cond_slice(int64_t deadline_ns, Wait wait) {
  const int64_t host_deadline = deadline_ns - offset();
  const int r = wait(std::min(host_deadline, host_ns() + kSliceNs));
  if (r == ETIMEDOUT && host_ns() + offset() < deadline_ns) return 0;
  return r;
}

// glibc keeps a condition variable's clock in bit 1 of __wrefs (set for CLOCK_MONOTONIC).
bool cond_on_realtime(const pthread_cond_t* c) { return (c->__data.__wrefs & 2u) == 0; }

// Shared bodies for the plain and the 64-bit entry points; TS is the caller's timespec layout.
template <class TS, class Next>
int do_clock_gettime(Next real, clockid_t id, TS* ts) {
  const int r = real(id, ts);
  if (r != 0 || g_page == nullptr || !follows_realtime(id)) return r;
  if (!store_ns(*ts, ns_of(*ts) + offset())) {
    errno = EOVERFLOW;
    return -1;
  }
  return 0;
}

template <class TS, class Next>
int do_sem_timedwait(Next real, sem_t* sem, const TS* abs) {
  if (g_page == nullptr || abs == nullptr || abs->tv_nsec < 0 || abs->tv_nsec >= kNsPerSec)
    return real(sem, abs);
  const int r = wait_until(ns_of(*abs), [&](int64_t host) {
    TS ts{};
    store_ns(ts, host);
    return real(sem, &ts) == 0 ? 0 : errno;
  });
  if (r == 0) return 0;
  errno = r;
  return -1;
}

template <class TS, class Next>
int do_sem_clockwait(Next real, sem_t* sem, clockid_t id, const TS* abs) {
  if (g_page == nullptr || id != CLOCK_REALTIME || abs == nullptr || abs->tv_nsec < 0 ||
      abs->tv_nsec >= kNsPerSec)
    return real(sem, id, abs);
  const int r = wait_until(ns_of(*abs), [&](int64_t host) {
    TS ts{};
    store_ns(ts, host);
    return real(sem, id, &ts) == 0 ? 0 : errno;
  });
  if (r == 0) return 0;
  errno = r;
  return -1;
}

template <class TS, class Next>
int do_cond_timedwait(Next real, pthread_cond_t* c, pthread_mutex_t* m, const TS* abs) {
  if (g_page == nullptr || abs == nullptr || !cond_on_realtime(c) || abs->tv_nsec < 0 || abs->tv_nsec >= kNsPerSec)
    return real(c, m, abs);
  return cond_slice(ns_of(*abs), [&](int64_t host) {
    TS ts{};
    store_ns(ts, host);
    return real(c, m, &ts);
  });
}

template <class TS, class Next>
int do_cond_clockwait(Next real, pthread_cond_t* c, pthread_mutex_t* m, clockid_t id, const TS* abs) {
  if (g_page == nullptr || abs == nullptr || id != CLOCK_REALTIME || abs->tv_nsec < 0 || abs->tv_nsec >= kNsPerSec)
    return real(c, m, id, abs);
  return cond_slice(ns_of(*abs), [&](int64_t host) {
    TS ts{};
    store_ns(ts, host);
    return real(c, m, id, &ts);
  });
}

template <class TS, class Next>
int do_mutex_timedlock(Next real, pthread_mutex_t* m, const TS* abs) {
  if (g_page == nullptr || abs == nullptr || abs->tv_nsec < 0 || abs->tv_nsec >= kNsPerSec) return real(m, abs);
  return wait_until(ns_of(*abs), [&](int64_t host) {
    TS ts{};
    store_ns(ts, host);
    return real(m, &ts);
  });
}

template <class TS, class Next>
int do_clock_nanosleep(Next real, clockid_t id, int flags, const TS* req, TS* rem) {
  if (g_page == nullptr || !(flags & TIMER_ABSTIME) || id != CLOCK_REALTIME || req == nullptr ||
      req->tv_nsec < 0 || req->tv_nsec >= kNsPerSec)
    return real(id, flags, req, rem);
  const int r = wait_until(ns_of(*req), [&](int64_t host) {
    TS ts{};
    store_ns(ts, host);
    const int r = real(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
    return r == 0 ? ETIMEDOUT : r;  // the sleep ran to its end: that is this slice's time-out
  });
  return r == ETIMEDOUT ? 0 : r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec* ts) {
  NEXT(clock_gettime, int (*)(clockid_t, struct timespec*));
  return do_clock_gettime(real, id, ts);
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void* tz) {
  NEXT(gettimeofday, int (*)(struct timeval*, void*));
  const int r = real(tv, tz);
  if (r != 0 || g_page == nullptr) return r;
  struct timespec ts {};
  if (!store_ns(ts, static_cast<int64_t>(tv->tv_sec) * kNsPerSec + tv->tv_usec * 1000 + offset())) {
    errno = EOVERFLOW;
    return -1;
  }
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

__attribute__((visibility("default"))) time_t time(time_t* out) {
  NEXT(time, time_t (*)(time_t*));
  if (g_page == nullptr) return real(out);
  struct timespec ts {};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<time_t>(-1);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

__attribute__((visibility("default"))) int timespec_get(struct timespec* ts, int base) {
  if (base != TIME_UTC) return 0;
  return clock_gettime(CLOCK_REALTIME, ts) == 0 ? base : 0;
}

__attribute__((visibility("default"))) int sem_timedwait(sem_t* sem, const struct timespec* abs) {
  NEXT(sem_timedwait, int (*)(sem_t*, const struct timespec*));
  return do_sem_timedwait(real, sem, abs);
}

__attribute__((visibility("default"))) int sem_clockwait(sem_t* sem, clockid_t id, const struct timespec* abs) {
  NEXT(sem_clockwait, int (*)(sem_t*, clockid_t, const struct timespec*));
  return do_sem_clockwait(real, sem, id, abs);
}

__attribute__((visibility("default"))) int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                                                  const struct timespec* abs) {
  NEXT(pthread_cond_timedwait, int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*));
  return do_cond_timedwait(real, c, m, abs);
}

__attribute__((visibility("default"))) int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m,
                                                                  clockid_t id, const struct timespec* abs) {
  NEXT(pthread_cond_clockwait, int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*));
  return do_cond_clockwait(real, c, m, id, abs);
}

__attribute__((visibility("default"))) int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* abs) {
  NEXT(pthread_mutex_timedlock, int (*)(pthread_mutex_t*, const struct timespec*));
  return do_mutex_timedlock(real, m, abs);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t id, int flags, const struct timespec* req,
                                                           struct timespec* rem) {
  NEXT(clock_nanosleep, int (*)(clockid_t, int, const struct timespec*, struct timespec*));
  return do_clock_nanosleep(real, id, flags, req, rem);
}

}  // extern "C"

#if !defined(__LP64__) && !defined(__USE_TIME_BITS64)
// glibc's 64-bit time entry points of a 32-bit platform, used by programs built with 64-bit time_t.
namespace {
struct timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t pad;
};
struct timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};
static_assert(sizeof(timespec64) == 16 && sizeof(timeval64) == 16);
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int __clock_gettime64(clockid_t id, timespec64* ts) {
  NEXT(__clock_gettime64, int (*)(clockid_t, timespec64*));
  return do_clock_gettime(real, id, ts);
}

__attribute__((visibility("default"))) int __gettimeofday64(timeval64* tv, void* tz) {
  NEXT(__gettimeofday64, int (*)(timeval64*, void*));
  const int r = real(tv, tz);
  if (r != 0 || g_page == nullptr) return r;
  timespec64 ts{};
  store_ns(ts, tv->tv_sec * kNsPerSec + tv->tv_usec * 1000 + offset());
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

__attribute__((visibility("default"))) int64_t __time64(int64_t* out) {
  NEXT(__time64, int64_t (*)(int64_t*));
  if (g_page == nullptr) return real(out);
  timespec64 ts{};
  if (__clock_gettime64(CLOCK_REALTIME, &ts) != 0) return -1;
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

__attribute__((visibility("default"))) int __timespec_get64(timespec64* ts, int base) {
  if (base != TIME_UTC) return 0;
  return __clock_gettime64(CLOCK_REALTIME, ts) == 0 ? base : 0;
}

__attribute__((visibility("default"))) int __sem_timedwait64(sem_t* sem, const timespec64* abs) {
  NEXT(__sem_timedwait64, int (*)(sem_t*, const timespec64*));
  return do_sem_timedwait(real, sem, abs);
}

__attribute__((visibility("default"))) int __sem_clockwait64(sem_t* sem, clockid_t id, const timespec64* abs) {
  NEXT(__sem_clockwait64, int (*)(sem_t*, clockid_t, const timespec64*));
  return do_sem_clockwait(real, sem, id, abs);
}

__attribute__((visibility("default"))) int __pthread_cond_timedwait64(pthread_cond_t* c, pthread_mutex_t* m,
                                                                      const timespec64* abs) {
  NEXT(__pthread_cond_timedwait64, int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec64*));
  return do_cond_timedwait(real, c, m, abs);
}

__attribute__((visibility("default"))) int __pthread_cond_clockwait64(pthread_cond_t* c, pthread_mutex_t* m,
                                                                      clockid_t id, const timespec64* abs) {
  NEXT(__pthread_cond_clockwait64, int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec64*));
  return do_cond_clockwait(real, c, m, id, abs);
}

__attribute__((visibility("default"))) int __pthread_mutex_timedlock64(pthread_mutex_t* m, const timespec64* abs) {
  NEXT(__pthread_mutex_timedlock64, int (*)(pthread_mutex_t*, const timespec64*));
  return do_mutex_timedlock(real, m, abs);
}

__attribute__((visibility("default"))) int __clock_nanosleep_time64(clockid_t id, int flags, const timespec64* req,
                                                                    timespec64* rem) {
  NEXT(__clock_nanosleep_time64, int (*)(clockid_t, int, const timespec64*, timespec64*));
  return do_clock_nanosleep(real, id, flags, req, rem);
}

}  // extern "C"
#endif
