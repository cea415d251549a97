// The monotonic clock of a simulated camera: the host's, or the one a test drives through the page
// "sim/driven-clock" under the root (platform/sim_clock.h), mapped at the first call.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "platform/clock.h"
#include "platform/sem_clock.h"
#include "platform/paths.h"
#include "platform/sim_clock.h"

using platform_sim::ClockPage;
using platform_sim::ClockSlot;

namespace {

ClockPage* map_page() {
  const int fd = ::open(platform_path(platform_sim::kClockFile).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, sizeof(ClockPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  auto* page = static_cast<ClockPage*>(p);
  if (std::atomic_ref<uint32_t>(page->magic).load(std::memory_order_acquire) != platform_sim::kClockMagic || page->size != sizeof(ClockPage)) {
    munmap(p, sizeof(ClockPage));
    return nullptr;
  }
  return page;
}

// Mapped once for the process's life: every thread's waits use it, up to the last exit handler.
ClockPage* driven() {
  static ClockPage* const page = map_page();
  return page;
}

bool alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// This thread's slot, claimed at its first wait and freed when it ends. A forked child claims its
// own, as its slot's process is the parent.
struct SlotHold {
  ClockSlot* slot = nullptr;
  ~SlotHold() {
    if (slot != nullptr && slot->pid.load() == getpid()) {
      slot->waiting.store(0);
      slot->pid.store(0);
    }
  }
  ClockSlot* get(ClockPage& page) {
    const int32_t me = getpid();
    if (slot != nullptr && slot->pid.load() == me) return slot;
    slot = nullptr;
    for (ClockSlot& s : page.slot) {
      int32_t owner = s.pid.load();
      if (owner != 0 && alive(owner)) continue;
      if (!s.pid.compare_exchange_strong(owner, me)) continue;
      s.tid.store(static_cast<int32_t>(gettid()));
      s.waiting.store(0);
      slot = &s;
      return slot;
    }
    return nullptr;
  }
};
thread_local SlotHold t_slot;

int64_t host_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Up to 1 ms of real time, or until the driver changes gen; -1 with EINTR on a signal.
int nap(ClockPage& page, uint32_t gen) {
#if defined(SYS_futex_time64) && !defined(__LP64__)
  // A 32-bit build with 64-bit time_t: the plain call reads a timespec of two 32-bit words, and
  // ours (a 64-bit second, then the nanoseconds) would read as no time at all, so every nap
  // returned at once and the waits spun. The 64-bit call takes the kernel's own layout.
  struct {
    int64_t sec;
    int64_t nsec;
  } t{0, 1000000};
  const long r = syscall(SYS_futex_time64, &page.gen, FUTEX_WAIT, gen, &t, nullptr, 0);
#else
  timespec t{0, 1000000L};
  const long r = syscall(SYS_futex, &page.gen, FUTEX_WAIT, gen, &t, nullptr, 0);
#endif
  return r != 0 && errno == EINTR ? -1 : 0;
}

// A wait on the driven clock until deadline_ns or until ready() says 1 (or fails with -1):
// 1 ready, 0 run out, -1 with errno (EINTR when a signal handler ran).
template <typename Ready>
int driven_wait(ClockPage& page, int64_t deadline_ns, bool polling, Ready ready) {
  ClockSlot* slot = t_slot.get(page);
  if (slot != nullptr) {
    slot->until.store(deadline_ns);
    slot->polling.store(polling ? 1 : 0);
    slot->waiting.store(1);
  }
  int result = 0;
  for (;;) {
    const uint32_t gen = page.gen.load(std::memory_order_acquire);
    const int r = ready();
    if (r != 0) {
      result = r;
      break;
    }
    if (page.now.load() >= deadline_ns) break;
    if (slot != nullptr) slot->seen.store(gen, std::memory_order_release);
    if (nap(page, gen) != 0) {
      errno = EINTR;
      result = -1;
      break;
    }
  }
  if (slot != nullptr) {
    const int saved = errno;
    slot->waiting.store(0);
    slot->wakes.fetch_add(1);
    errno = saved;
  }
  return result;
}

int64_t deadline_after(ClockPage& page, int64_t ms) { return page.now.load() + (ms < 0 ? 0 : ms) * 1000000; }

}  // namespace

int64_t platform_monotonic_ns() {
  ClockPage* page = driven();
  return page != nullptr ? page->now.load() : host_ns();
}

int platform_sleep_ms(int64_t ms) {
  ClockPage* page = driven();
  if (page == nullptr) {
    if (ms <= 0) return 0;
    const timespec until = platform_monotonic_after(ms);
    const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (r == 0) return 0;
    errno = r;
    return -1;
  }
  return driven_wait(*page, deadline_after(*page, ms), false, [] { return 0; }) < 0 ? -1 : 0;
}

int platform_poll(int fd, short events, int timeout_ms) {
  ClockPage* page = driven();
  if (page == nullptr) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  return driven_wait(*page, deadline_after(*page, timeout_ms), true, [&] {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, 0);
    return r < 0 && errno != EINTR ? -1 : r > 0 ? 1 : 0;
  });
}

int platform_sem_wait(sem_t* sem, int timeout_ms) {
  ClockPage* page = driven();
  if (page == nullptr) {
    const timespec until = platform_monotonic_after(timeout_ms < 0 ? 0 : timeout_ms);
    return platform_sem_clockwait(sem, &until);
  }
  const int r = driven_wait(*page, deadline_after(*page, timeout_ms), false, [&] {
    if (sem_trywait(sem) == 0) return 1;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  });
  if (r == 1) return 0;
  if (r == 0) errno = ETIMEDOUT;
  return -1;
}
