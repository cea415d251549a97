#include "drivers/hardware_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/physmem/physmem.h"

namespace simhw {
namespace {

std::atomic<uint64_t> g_total_ns{0};
std::atomic<long> g_peak_anon_kb{0};
thread_local int t_depth = 0;

const char* report_path() {
  const char* p = std::getenv("ORVA_SIM_CPU_LOG");
  return p != nullptr && *p != '\0' ? p : nullptr;
}

// RssAnon of /proc/self/status, in kB; 0 when it cannot be read.
long anon_resident_kb() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nRssAnon:");
  return line != nullptr ? std::strtol(line + 9, nullptr, 10) : 0;
}

void note_peak() {
  const long kb = anon_resident_kb();
  long seen = g_peak_anon_kb.load();
  while (kb > seen && !g_peak_anon_kb.compare_exchange_weak(seen, kb)) {
  }
}

uint64_t thread_ns(const timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec); }

// Written at exit, once the process can spend no more on the stand-ins.
struct Report {
  ~Report() {
    const char* path = report_path();
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%ld %llu %ld %llu\n", static_cast<long>(getpid()),
                                static_cast<unsigned long long>(g_total_ns.load()), g_peak_anon_kb.load(),
                                static_cast<unsigned long long>(phys_peak_held() >> 10));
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
  if (report_path() != nullptr) note_peak();
  timespec end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  g_total_ns += thread_ns(end) - thread_ns(start_);
}

uint64_t hardware_ns() { return g_total_ns.load(); }

long camera_memory_peak_kb() { return g_peak_anon_kb.load(); }

void note_camera_memory() {
  if (report_path() == nullptr) return;
  const HardwareTime hardware;  // the span notes the size at its end
}

}  // namespace simhw
