#include "drivers/hardware_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace simhw {
namespace {

std::atomic<uint64_t> g_total_ns{0};
thread_local int t_depth = 0;

uint64_t thread_ns(const timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec); }

// Written at exit, once the process can spend no more on the stand-ins.
struct Report {
  ~Report() {
    const char* path = std::getenv("ORVA_SIM_CPU_LOG");
    if (path == nullptr || *path == '\0') return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%ld %llu\n", static_cast<long>(getpid()),
                                static_cast<unsigned long long>(g_total_ns.load()));
    if (n > 0 && ::write(fd, line, static_cast<size_t>(n)) != n) std::perror("sim hardware time");
    ::close(fd);
  }
} g_report;

}  // namespace

HardwareTime::HardwareTime() : outer_(t_depth++ == 0) {
  if (outer_) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start_);
}

HardwareTime::~HardwareTime() {
  --t_depth;
  if (!outer_) return;
  timespec end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  g_total_ns += thread_ns(end) - thread_ns(start_);
}

uint64_t hardware_ns() { return g_total_ns.load(); }

}  // namespace simhw
