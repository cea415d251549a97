// The driven monotonic clock of a simulated camera (sim back-end and tests, never product code).
//
// A test that wants to run the link's waits on a clock of its own creates the page below as
// "sim/driven-clock" under the simulation root before it starts the programs; each program maps it at its
// first clock call and from then on reads the time from it and waits on it. Without the file the
// clock is the host's CLOCK_MONOTONIC.
//
// The driver must not move time while a program still has work to do at the present time, or a
// time-out would run out under a frame that was already there. So each thread that waits on the
// clock has a slot saying that it waits and that it has looked at the clock since the driver last
// changed anything (gen); a program is quiescent when every slot of its process says so and no
// descriptor it polls has input. Every word
// is 32 bits wide, lock-free on the camera's ARMv5 too, since the page is shared between processes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform_sim {

inline constexpr const char* kClockFile = "/sim/driven-clock";
inline constexpr uint32_t kClockMagic = 0x4B434C4F;  // "OLCK"
inline constexpr int kClockSlots = 32;

// A 64-bit value in two 32-bit words; one writer, readers retry while it changes.
struct SplitTime {
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> hi{0};
  std::atomic<uint32_t> lo{0};
  int64_t load() const {
    for (;;) {
      const uint32_t s = seq.load(std::memory_order_acquire);
      const uint64_t v = uint64_t{hi.load(std::memory_order_acquire)} << 32 | lo.load(std::memory_order_acquire);
      if ((s & 1) == 0 && seq.load(std::memory_order_acquire) == s) return static_cast<int64_t>(v);
    }
  }
  void store(int64_t value) {
    const uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_release);
    hi.store(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32), std::memory_order_release);
    lo.store(static_cast<uint32_t>(value), std::memory_order_release);
    seq.store(s + 2, std::memory_order_release);
  }
};

struct ClockSlot {
  std::atomic<int32_t> pid{0};       // the owning process, 0 when free
  std::atomic<int32_t> tid{0};
  std::atomic<uint32_t> waiting{0};  // 1 while the thread is inside a wait on the clock
  std::atomic<uint32_t> seen{0};     // the gen at which it last looked and went on waiting
  std::atomic<uint32_t> wakes{0};    // waits it has left (ready, run out or cut short)
  std::atomic<uint32_t> polling{0};  // 1 when the wait is for a descriptor: unread input ends it
  SplitTime until;                   // the end of its wait on the clock, in ns
};

struct ClockPage {
  uint32_t magic;
  uint32_t size;
  SplitTime now;               // ns
  std::atomic<uint32_t> gen;   // futex word: bumped with every change a waiter must look at
  ClockSlot slot[kClockSlots];
};

// On ARMv5 through the kernel's helpers, which the library reports lock-free at run time.
static_assert(ATOMIC_INT_LOCK_FREE > 0, "the page's words are shared between processes");
static_assert(offsetof(ClockPage, gen) == 20 && sizeof(ClockSlot) == 36, "the page's layout is shared");

}  // namespace platform_sim
