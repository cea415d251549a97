// orva-clock-probe: a stand-in for a camera program's use of the clock, for the camera-clock tests.
//
//   orva-clock-probe now           prints what each real-time call reads, and the monotonic clock
//   orva-clock-probe KIND SECONDS  writes "waiting" once its deadline is taken, waits SECONDS on
//                                  the real-time clock (monotonic for cond-mono), then prints "done
//                                  ERRNO-NAME MS" with the monotonic milliseconds the wait took
// KIND: sem, sem-clock, cond, cond-clock, cond-mono, mutex, sleep.
#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

timespec after(clockid_t clock, int seconds) {
  timespec ts{};
  clock_gettime(clock, &ts);
  ts.tv_sec += seconds;
  return ts;
}

void waiting() {
  std::printf("waiting\n");
  std::fflush(stdout);
}

int now() {
  timespec rt{}, mono{}, utc{};
  timeval tv{};
  if (clock_gettime(CLOCK_REALTIME, &rt) != 0 || gettimeofday(&tv, nullptr) != 0 ||
      timespec_get(&utc, TIME_UTC) != TIME_UTC) {
    std::printf("failed %s\n", std::strerror(errno));
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  std::printf("time %" PRId64 " gettimeofday %" PRId64 " clock_gettime %" PRId64 " timespec_get %" PRId64
              " localtime-year %d monotonic %" PRId64 " time_t-bits %zu\n",
              static_cast<int64_t>(t), static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(rt.tv_sec),
              static_cast<int64_t>(utc.tv_sec), local.tm_year + 1900, static_cast<int64_t>(mono.tv_sec),
              sizeof(time_t) * 8);
  return 0;
}

int wait(std::string_view kind, int seconds) {
  int err = 0;
  int64_t start = 0;
  if (kind == "sem" || kind == "sem-clock") {
    sem_t sem;
    sem_init(&sem, 0, 0);
    const timespec until = after(CLOCK_REALTIME, seconds);
    waiting();
    start = mono_ms();
    const int r = kind == "sem" ? sem_timedwait(&sem, &until) : sem_clockwait(&sem, CLOCK_REALTIME, &until);
    err = r == 0 ? 0 : errno;
  } else if (kind == "cond" || kind == "cond-clock" || kind == "cond-mono") {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    const clockid_t clock = kind == "cond-mono" ? CLOCK_MONOTONIC : CLOCK_REALTIME;
    pthread_condattr_setclock(&attr, clock);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    const timespec until = after(clock, seconds);
    waiting();
    start = mono_ms();
    // Nothing signals it: only the deadline ends the wait, early wake-ups wait again.
    do {
      err = kind == "cond-clock" ? pthread_cond_clockwait(&cond, &m, clock, &until)
                                 : pthread_cond_timedwait(&cond, &m, &until);
    } while (err == 0);
    pthread_mutex_unlock(&m);
  } else if (kind == "mutex") {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    const timespec until = after(CLOCK_REALTIME, seconds);
    waiting();
    start = mono_ms();
    err = pthread_mutex_timedlock(&m, &until);
  } else if (kind == "sleep") {
    const timespec until = after(CLOCK_REALTIME, seconds);
    waiting();
    start = mono_ms();
    err = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
  } else {
    return 2;
  }
  std::printf("done %s %" PRId64 "\n", err == 0 ? "0" : err == ETIMEDOUT ? "ETIMEDOUT" : std::strerror(err),
              mono_ms() - start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "now") == 0) return now();
  if (argc == 3) return wait(argv[1], std::atoi(argv[2]));
  std::fprintf(stderr, "usage: orva-clock-probe now | KIND SECONDS\n");
  return 2;
}
