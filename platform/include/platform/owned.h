// Owning handles for a device descriptor and a device mapping: one owner closes, -1 means closed.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/device.h"

// A descriptor from dev_open. Descriptor 0 is a valid descriptor, so "closed" is -1 only.
class DeviceFd {
 public:
  DeviceFd() = default;
  explicit DeviceFd(int fd) : fd_(fd) {}
  DeviceFd(const DeviceFd&) = delete;
  DeviceFd& operator=(const DeviceFd&) = delete;
  DeviceFd(DeviceFd&& other) noexcept : fd_(other.release()) {}
  DeviceFd& operator=(DeviceFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  ~DeviceFd() { close(); }

  // Opens path; refuses a second open while one is held. 0, or -errno for the caller to log.
  int open(const char* path, int flags, mode_t mode = 0) {
    if (fd_ >= 0) return -EBUSY;
    const int fd = dev_open(path, flags, mode);
    if (fd < 0) return -errno;
    fd_ = fd;
    return 0;
  }
  // 0, or -errno of the close. Closed afterwards either way (the descriptor is gone on Linux).
  int close() {
    if (fd_ < 0) return 0;
    const int fd = std::exchange(fd_, -1);
    return dev_close(fd) == 0 ? 0 : -errno;
  }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A mapping from dev_mmap, unmapped by its owner.
class DeviceMapping {
 public:
  DeviceMapping() = default;
  DeviceMapping(const DeviceMapping&) = delete;
  DeviceMapping& operator=(const DeviceMapping&) = delete;
  DeviceMapping(DeviceMapping&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  DeviceMapping& operator=(DeviceMapping&& other) noexcept {
    if (this != &other) {
      unmap();
      addr_ = std::exchange(other.addr_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  ~DeviceMapping() { unmap(); }

  // 0, or -errno for the caller to log; refuses while a mapping is held.
  int map(size_t length, int prot, int flags, int fd, off_t offset) {
    if (addr_ != nullptr) return -EBUSY;
    void* p = dev_mmap(nullptr, length, prot, flags, fd, offset);
    if (p == MAP_FAILED) return -errno;
    addr_ = p;
    length_ = length;
    return 0;
  }
  int unmap() {
    if (addr_ == nullptr) return 0;
    void* p = std::exchange(addr_, nullptr);
    const size_t n = std::exchange(length_, 0);
    return dev_munmap(p, n) == 0 ? 0 : -errno;
  }
  void* get() const { return addr_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(addr_);
  }
  size_t size() const { return length_; }
  bool is_mapped() const { return addr_ != nullptr; }

 private:
  void* addr_ = nullptr;
  size_t length_ = 0;
};
