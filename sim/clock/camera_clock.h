// The simulated camera's real-time clock: an offset from the host's clock, kept in a small file of
// the simulation root ($ORVA_CLOCK, sim/clock under the root) that every process of the camera maps.
// system_server writes it when it is asked to set the clock; the preload library (clock_preload.cpp)
// adds it to every real-time reading and deadline of the camera's programs. The host's clock is never
// set, and monotonic time is left alone, as on the camera.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim::camera_clock {

// The mapped file. One writer at a time (flock on the file); readers take no lock and retry while
// seq is odd or changed under them. Aligned 32-bit words only: their loads and stores are single
// instructions on every CPU we run on (the ARMv5 compiler says no more than "lock-free for loads and
// stores", as it has no 64-bit or read-modify-write atomics), so processes share them safely.
struct Page {
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> offset_lo;  // offset in ns, two's complement, low word
  std::atomic<uint32_t> offset_hi;
  uint32_t reserved;
};
static_assert(sizeof(Page) == 16);

constexpr const char* kEnv = "ORVA_CLOCK";
constexpr int64_t kNsPerSec = 1000000000;

inline int64_t read_offset(const Page& p) {
  for (;;) {
    const uint32_t s1 = p.seq.load(std::memory_order_acquire);
    if (s1 & 1u) continue;
    // Acquire loads keep the second look at seq after them (no fence: ThreadSanitizer cannot
    // follow fences, and the build treats its warning as an error).
    const uint32_t lo = p.offset_lo.load(std::memory_order_acquire);
    const uint32_t hi = p.offset_hi.load(std::memory_order_acquire);
    if (p.seq.load(std::memory_order_relaxed) == s1)
      return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
  }
}

// The host's real-time clock in ns, straight from the kernel (never through the preload library).
int64_t host_now_ns();

// The file named by $ORVA_CLOCK, or nullptr outside a simulated camera.
const char* path_from_env();

// Creates the file with offset 0 (a fresh camera shows the host's time). False on failure.
bool create(const char* path);
// The current offset; false when the file cannot be read.
bool offset(const char* path, int64_t& out);
bool set_offset(const char* path, int64_t offset_ns);
// Sets the camera's clock to epoch_ns (ns since 1970, UTC) now, or steps it by delta_ns.
bool set_time(const char* path, int64_t epoch_ns);
bool step(const char* path, int64_t delta_ns);
// The camera's real-time clock as its programs read it, in ns; false when the file cannot be read.
bool now_ns(const char* path, int64_t& out);

}  // namespace sim::camera_clock
