// The driver's side of the driven clock: the page, moving time, and telling when a program rests.
#include "tests/support/driven_clock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "tests/support/sim_root.h"

namespace test_support {

using platform_sim::ClockPage;
using platform_sim::ClockSlot;

DrivenClock::DrivenClock(const std::string& root) {
  // The file name is appended as it stands, so kClockFile has to bring its own leading slash. An
  // empty argument falls back to ORVA_ROOT's folder.
  path_ = (root.empty() ? test_support::root() : root) + platform_sim::kClockFile;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(ClockPage)) == 0) {
    void* p = mmap(nullptr, sizeof(ClockPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      auto* page = new (p) ClockPage{};
      // The widening to int64_t is needed: 1000 * 1000000000 is 10^12 ns, which does not fit a
      // 32-bit int.
      page->now.store(int64_t{1000} * 1000000000);
      page->size = sizeof(ClockPage);
      // The magic goes last, by a release store, so a program that sees it sees the rest.
      std::atomic_ref<uint32_t>(page->magic).store(platform_sim::kClockMagic, std::memory_order_release);
      // Set only once the page is complete, so a failed open, resize or mapping leaves it null.
      // The methods that read the page do not test for that; check ok() before calling them.
      page_ = page;
    }
  }
  ::close(fd);
}

DrivenClock::~DrivenClock() {
  ::unlink(path_.c_str());
  if (page_ != nullptr) munmap(page_, sizeof(ClockPage));
}

void DrivenClock::poke() {
  // The generation changes before the wake, so a thread about to sleep on the old value is turned
  // back by the kernel instead of missing the change. The futex is not a private one because the
  // waiters live in other processes.
  page_->gen.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, &page_->gen, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void DrivenClock::advance_to(int64_t t_ns) {
  // Time is stored before poke() raises the generation, so whoever acquires the new generation
  // also sees the new time. A target at or before the present changes nothing but still wakes the
  // waiters.
  if (t_ns > page_->now.load()) page_->now.store(t_ns);
  poke();
}

int DrivenClock::threads(pid_t pid) const {
  int n = 0;
  for (const ClockSlot& s : page_->slot) n += s.pid.load() == pid ? 1 : 0;
  return n;
}

uint64_t DrivenClock::wakes(pid_t pid) const {
  uint64_t n = 0;
  for (const ClockSlot& s : page_->slot)
    if (s.pid.load() == pid) n += s.wakes.load();
  return n;
}

int64_t DrivenClock::next_wake(pid_t pid) const {
  int64_t t = INT64_MAX;
  for (const ClockSlot& s : page_->slot) {
    // Only a waiting slot's end counts. With waits ending at 1005 s and 1002 s the result is 1002
    // s.
    if (s.pid.load() != pid || s.waiting.load() == 0) continue;
    const int64_t u = s.until.load();
    if (u < t) t = u;
  }
  return t;
}

bool DrivenClock::polling(pid_t pid) const {
  for (const ClockSlot& s : page_->slot)
    if (s.pid.load() == pid && s.waiting.load() != 0 && s.polling.load() != 0) return true;
  return false;
}

namespace {
// Whether the thread sleeps in the kernel (state S or D).
bool sleeping(pid_t pid, int tid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ")", so the state is
  // found from the last one: in "12 (a) b) S 1" it is two characters on. A thread that is gone
  // reads as "" and counts as not sleeping.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'S' || stat[paren + 2] == 'D');
}
}  // namespace

bool DrivenClock::quiescent(pid_t pid, int min_threads, bool blocked_too) const {
  // Read once, before the slots: if the clock is poked during the scan, a thread that has already
  // seen the newer generation fails the comparison, and the answer errs towards not resting.
  const uint32_t gen = page_->gen.load(std::memory_order_acquire);
  int n = 0, waiting = 0;
  for (const ClockSlot& s : page_->slot) {
    if (s.pid.load() != pid) continue;
    ++n;
    if (s.waiting.load() != 0) {
      if (s.seen.load(std::memory_order_acquire) != gen) return false;
      ++waiting;
    } else if (!blocked_too || !sleeping(pid, s.tid.load())) {
      return false;
    }
  }
  // min_threads keeps a program whose threads have not all taken a slot from passing as at rest.
  // At least one clock waiter is required even with blocked_too: one up-to-date waiter and one
  // thread in a join give n = 2, waiting = 1 and pass, while two threads in joins do not.
  return n >= min_threads && waiting > 0;
}

bool DrivenClock::awake(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'S' && stat[paren + 2] != 'D';
}

bool DrivenClock::all_asleep(pid_t pid) const {
  // A process without a slot passes too, as there is nothing to contradict it.
  for (const ClockSlot& s : page_->slot)
    if (s.pid.load() == pid && !sleeping(pid, s.tid.load())) return false;
  return true;
}

std::string DrivenClock::describe(pid_t pid) const {
  std::string text = "clock generation " + std::to_string(page_->gen.load()) + ";";
  for (const ClockSlot& s : page_->slot) {
    if (s.pid.load() != pid) continue;
    const int tid = s.tid.load();
    std::string wchan = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/wchan");
    text += " thread " + std::to_string(tid) + (s.waiting.load() != 0 ? " waits" : " runs") +
            (s.polling.load() != 0 ? " (polls)" : "") + ", looked at generation " + std::to_string(s.seen.load()) +
            ", kernel wait " + (wchan.empty() ? "-" : wchan) + ";";
  }
  return text;
}

}  // namespace test_support
