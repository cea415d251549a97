// Device calls on the host: simulated nodes go to their registered driver, the rest to the system.
//
// At exit, every simulated descriptor and mapping the program still holds is reported, one line
// each, in "sim/open-at-exit" under the simulation root, so tests can hold a program to releasing
// what it acquired on every path.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/paths.h"
#include "platform/sim_device.h"

using platform_sim::Device;

namespace {

constexpr int kMaxFd = 4096;
// Which driver owns each open descriptor; read on every call, so lock-free.
std::array<std::atomic<Device*>, kMaxFd> g_owner{};

struct Mapping {
  void* addr;
  size_t length;
  Device* dev;
};
std::mutex g_map_lock;
std::vector<Mapping> g_mappings;

// The path each simulated descriptor was opened with, for the exit report only.
std::mutex g_path_lock;
std::array<std::string, kMaxFd> g_paths;

void report_open_at_exit() {
  const std::string file = platform_path("/sim/open-at-exit");
  if (file.empty() || file.front() != '/' || std::getenv("ORVA_ROOT") == nullptr) return;
  std::string lines;
  const std::string who = std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]: ";
  {
    std::lock_guard<std::mutex> g(g_path_lock);
    for (size_t fd = 0; fd < g_owner.size(); ++fd)
      if (g_owner[fd].load(std::memory_order_acquire) != nullptr)
        lines += who + "descriptor " + std::to_string(fd) + " of " + g_paths[fd] + " open at exit\n";
  }
  {
    std::lock_guard<std::mutex> g(g_map_lock);
    for (const Mapping& m : g_mappings) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", m.addr);
      lines += who + "mapping of " + std::to_string(m.length) + " bytes at " + addr + " open at exit\n";
    }
  }
  if (lines.empty()) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write, so that lines of programs ending together do not interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, lines.data(), lines.size());
  ::close(fd);
}

// Registered on the first simulated open, so the report runs before this file's tables are destroyed.
void arm_exit_report() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(report_open_at_exit); });
}

Device* owner(int fd) {
  if (fd < 0 || fd >= kMaxFd) return nullptr;
  return g_owner[static_cast<size_t>(fd)].load(std::memory_order_acquire);
}

int fail(int neg_errno) {
  errno = -neg_errno;
  return -1;
}

}  // namespace

int dev_open(const char* path, int flags, mode_t mode) {
  if (Device* dev = platform_sim::find_device(path)) {
    int fd = dev->open(path, flags);
    if (fd < 0) return fail(fd);
    if (fd >= kMaxFd) {
      dev->close(fd);
      return fail(-EMFILE);
    }
    arm_exit_report();
    {
      std::lock_guard<std::mutex> g(g_path_lock);
      g_paths[static_cast<size_t>(fd)] = path;
    }
    g_owner[static_cast<size_t>(fd)].store(dev, std::memory_order_release);
    return fd;
  }
  return ::open(platform_path(path).c_str(), flags, mode);
}

int dev_close(int fd) {
  if (Device* dev = owner(fd)) {
    g_owner[static_cast<size_t>(fd)].store(nullptr, std::memory_order_release);
    int r = dev->close(fd);
    return r < 0 ? fail(r) : 0;
  }
  return ::close(fd);
}

int dev_ioctl(int fd, unsigned long request, void* arg) {
  if (Device* dev = owner(fd)) {
    int r = dev->ioctl(fd, request, arg);
    return r < 0 ? fail(r) : r;
  }
  return ::ioctl(fd, request, arg);
}

ssize_t dev_read(int fd, void* buf, size_t count) {
  if (Device* dev = owner(fd)) {
    ssize_t r = dev->read(fd, buf, count);
    return r < 0 ? fail(static_cast<int>(r)) : r;
  }
  return ::read(fd, buf, count);
}

ssize_t dev_write(int fd, const void* buf, size_t count) {
  if (Device* dev = owner(fd)) {
    ssize_t r = dev->write(fd, buf, count);
    return r < 0 ? fail(static_cast<int>(r)) : r;
  }
  return ::write(fd, buf, count);
}

void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  Device* dev = owner(fd);
  if (dev == nullptr) return ::mmap(addr, length, prot, flags, fd, offset);
  int err = 0;
  void* p = dev->mmap(addr, length, prot, flags, fd, offset, &err);
  if (p == MAP_FAILED) {
    errno = err != 0 ? err : EINVAL;
    return MAP_FAILED;
  }
  std::lock_guard<std::mutex> g(g_map_lock);
  g_mappings.push_back({p, length, dev});
  return p;
}

int dev_munmap(void* addr, size_t length) {
  Device* dev = nullptr;
  {
    std::lock_guard<std::mutex> g(g_map_lock);
    for (auto it = g_mappings.begin(); it != g_mappings.end(); ++it) {
      if (it->addr == addr) {
        dev = it->dev;
        g_mappings.erase(it);
        break;
      }
    }
  }
  if (dev == nullptr) return ::munmap(addr, length);
  int r = dev->munmap(addr, length);
  return r < 0 ? fail(r) : 0;
}

int dev_stat(const char* path, struct stat* st) {
  if (Device* dev = platform_sim::find_device(path)) {
    int r = dev->stat(path, st);
    return r < 0 ? fail(r) : 0;
  }
  return ::stat(platform_path(path).c_str(), st);
}
