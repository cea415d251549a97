#include "camera_clock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace sim::camera_clock {
namespace {

// Maps the file for the duration of one call; false when it is missing or too short.
class Mapping {
 public:
  Mapping(const char* path, bool write) {
    fd_ = ::open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) return;
    void* m = ::mmap(nullptr, sizeof(Page), write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (m != MAP_FAILED) page_ = static_cast<Page*>(m);
    if (write && page_ != nullptr) ::flock(fd_, LOCK_EX);
  }
  ~Mapping() {
    if (page_ != nullptr) ::munmap(page_, sizeof(Page));
    if (fd_ >= 0) ::close(fd_);  // drops the lock
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Page* page() const { return page_; }

 private:
  int fd_ = -1;
  Page* page_ = nullptr;
};

void store(Page& p, int64_t offset_ns) {
  const uint32_t s = p.seq.load(std::memory_order_relaxed);
  p.seq.store(s + 1, std::memory_order_relaxed);
  // Release stores: a reader that sees either word also sees the odd seq before it.
  p.offset_lo.store(static_cast<uint32_t>(static_cast<uint64_t>(offset_ns)), std::memory_order_release);
  p.offset_hi.store(static_cast<uint32_t>(static_cast<uint64_t>(offset_ns) >> 32), std::memory_order_release);
  p.seq.store(s + 2, std::memory_order_release);
}

}  // namespace

int64_t host_now_ns() {
#if defined(SYS_clock_gettime64) && !defined(__LP64__)
  // Kernel layout of the 64-bit call, whatever time_t this unit was built with.
  struct {
    int64_t sec;
    int64_t nsec;
  } ts{};
  ::syscall(SYS_clock_gettime64, CLOCK_REALTIME, &ts);
  return ts.sec * kNsPerSec + ts.nsec;
#else
  struct timespec ts {};
  ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
#endif
}

const char* path_from_env() {
  const char* p = std::getenv(kEnv);
  return p != nullptr && *p != '\0' ? p : nullptr;
}

bool create(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, sizeof(Page)) == 0;
  ::close(fd);
  return ok && set_offset(path, 0);
}

bool offset(const char* path, int64_t& out) {
  Mapping m(path, false);
  if (m.page() == nullptr) return false;
  out = read_offset(*m.page());
  return true;
}

bool set_offset(const char* path, int64_t offset_ns) {
  Mapping m(path, true);
  if (m.page() == nullptr) return false;
  store(*m.page(), offset_ns);
  return true;
}

bool set_time(const char* path, int64_t epoch_ns) {
  Mapping m(path, true);
  if (m.page() == nullptr) return false;
  store(*m.page(), epoch_ns - host_now_ns());
  return true;
}

bool step(const char* path, int64_t delta_ns) {
  Mapping m(path, true);
  if (m.page() == nullptr) return false;
  store(*m.page(), read_offset(*m.page()) + delta_ns);
  return true;
}

bool now_ns(const char* path, int64_t& out) {
  int64_t off = 0;
  if (!offset(path, off)) return false;
  out = host_now_ns() + off;
  return true;
}

}  // namespace sim::camera_clock
