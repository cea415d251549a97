// The registry that simulated device drivers plug into (sim back-end only).
//
// A driver registers the device path the product uses (e.g. "/dev/video0"). Each open returns a
// real descriptor that the driver owns (a memfd, a pty, ...), so descriptor numbers are unique and
// select() works on them; later calls on that descriptor are routed back to the same driver.
// Driver methods return -errno on failure; the back-end turns that into -1 and errno.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform_sim {

class Device {
 public:
  virtual ~Device() = default;

  // A real descriptor, or -errno (e.g. -ENOENT when a fault switch removed the node).
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }
  virtual int ioctl(int /*fd*/, unsigned long /*request*/, void* /*arg*/) { return -ENOTTY; }
  virtual ssize_t read(int fd, void* buf, size_t count) {
    ssize_t n = ::read(fd, buf, count);
    return n < 0 ? -errno : n;
  }
  virtual ssize_t write(int fd, const void* buf, size_t count) {
    ssize_t n = ::write(fd, buf, count);
    return n < 0 ? -errno : n;
  }
  // On failure return MAP_FAILED and set *err to the errno value.
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int* err) {
    void* p = ::mmap(addr, length, prot, flags, fd, offset);
    if (p == MAP_FAILED) *err = errno;
    return p;
  }
  // Called for mappings this driver returned from mmap().
  virtual int munmap(void* addr, size_t length) { return ::munmap(addr, length) == 0 ? 0 : -errno; }
  // 0 with st filled, or -errno when the node is absent.
  virtual int stat(const char* /*path*/, struct stat* st) {
    *st = {};
    st->st_mode = S_IFCHR | 0666;
    return 0;
  }
};

// Registers dev for path; a later registration of the same path replaces the earlier one.
// Meant to run from a static initialiser of the driver's translation unit.
bool register_device(const char* path, Device* dev);
Device* find_device(const char* path);

}  // namespace platform_sim
