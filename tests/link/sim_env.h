// Helpers of the link tests that run inside a simulated camera (orva-sim --full): the settings in
// the FRAM file and the serial pty; the root, its files and log through tests/support/.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/sysinfo.h"
#include "datalogger.h"
#include "fram_layout.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace link_test {

using test_support::attach;
using test_support::read_file;
using test_support::root;
using test_support::wait_for_log;

// Writes one field of the settings held in FRAM (system_server reads them on each settings request).
template <typename T>
inline bool fram_put(size_t sysinfo_offset, T value) {
  int fd = ::open((root() + sim::kFramFile).c_str(), O_RDWR);
  if (fd < 0) return false;
  bool ok = pwrite(fd, &value, sizeof value, static_cast<off_t>(sim::kFramSettingsOffset + sysinfo_offset)) ==
            static_cast<ssize_t>(sizeof value);
  ::close(fd);
  return ok;
}

template <typename T>
inline T fram_get(size_t sysinfo_offset) {
  T value{};
  int fd = ::open((root() + sim::kFramFile).c_str(), O_RDONLY);
  if (fd >= 0) {
    if (pread(fd, &value, sizeof value, static_cast<off_t>(sim::kFramSettingsOffset + sysinfo_offset)) < 0) value = T{};
    ::close(fd);
  }
  return value;
}

// A pty whose slave is the camera's dev/<node>; the master for the datalogger, or -1.
inline int make_serial_line(const char* node, int& slave_fd) {
  std::string slave;
  int master = dl::open_pty(slave, slave_fd);
  if (master < 0) return -1;
  std::string link = root() + "/dev/" + node;
  ::unlink(link.c_str());
  if (::symlink(slave.c_str(), link.c_str()) != 0) return -1;
  return master;
}

}  // namespace link_test
