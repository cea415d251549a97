// The driver's side of a simulated camera's driven monotonic clock (platform/sim_clock.h): a test
// creates the page, starts programs, and moves their time forward whenever they have nothing left
// to do at the present time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/sim_clock.h"

namespace test_support {

class DrivenClock {
 public:
  // Creates "sim/driven-clock" under root (the running camera's by default), starting at 1000 s; programs
  // started from then on wait on it. ok() tells whether that worked.
  explicit DrivenClock(const std::string& root = {});
  ~DrivenClock();  // removes the page: programs started later use the host's clock again
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;
  bool ok() const { return page_ != nullptr; }

  int64_t now_ns() const { return page_->now.load(); }
  // Moves time forward to t (never back) and wakes every waiter.
  void advance_to(int64_t t_ns);
  // Wakes every waiter to look again, with no change of time (after input it must see).
  void poke();
  // Threads of process pid that wait on the clock, and their waits left so far.
  int threads(pid_t pid) const;
  uint64_t wakes(pid_t pid) const;
  // The earliest end of a wait of pid's threads; INT64_MAX when none waits.
  int64_t next_wake(pid_t pid) const;
  // Whether one of pid's threads waits for input on a descriptor.
  bool polling(pid_t pid) const;
  // Whether at least min_threads threads of pid wait on the clock and all of them have looked at it
  // since its last change. With `blocked_too`, a thread that does not wait on the clock but sleeps
  // in the kernel (a join, a lock another thread holds while it waits on the clock) counts as
  // resting too: the clock must move for it to go on.
  bool quiescent(pid_t pid, int min_threads, bool blocked_too = false) const;
  // Whether every thread of pid with a slot sleeps in the kernel.
  bool all_asleep(pid_t pid) const;
  // Whether process pid is there and its main thread is not asleep in the kernel: it runs, is
  // stopped, or has ended and is not yet reaped.
  static bool awake(pid_t pid);
  // The state of pid's threads, for a failure's message.
  std::string describe(pid_t pid) const;

 private:
  std::string path_;
  platform_sim::ClockPage* page_ = nullptr;
};

}  // namespace test_support
