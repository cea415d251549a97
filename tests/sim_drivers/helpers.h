// Shared bits of the simulated-driver tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/device.h"

namespace simtest {

// Sets ORVA_FAULTS for the life of the object.
class Faults {
 public:
  explicit Faults(const std::string& switches) { setenv("ORVA_FAULTS", switches.c_str(), 1); }
  ~Faults() { unsetenv("ORVA_FAULTS"); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;
};

// A device descriptor closed at scope end.
class Node {
 public:
  explicit Node(const char* path) : fd_(dev_open(path, O_RDWR | O_NONBLOCK)) {}
  ~Node() {
    if (fd_ >= 0) dev_close(fd_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  int fd() const { return fd_; }
  // The request's result, or -errno.
  int ioctl(unsigned long request, void* arg) const {
    int r = dev_ioctl(fd_, request, arg);
    return r < 0 ? -errno : r;
  }

 private:
  int fd_;
};

}  // namespace simtest
