// Helpers of the link tests that run inside a simulated camera (orva-sim --full): the settings in
// the FRAM file, the serial pty, and bounded waits on the camera's log.
#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/sysinfo.h"
#include "datalogger.h"
#include "fram_layout.h"

namespace link_test {

inline std::string sim_root() {
  const char* r = std::getenv("ORVA_ROOT");
  return r ? r : "";
}

// Writes one field of the settings held in FRAM (system_server reads them on each settings request).
template <typename T>
inline bool fram_put(size_t sysinfo_offset, T value) {
  int fd = ::open((sim_root() + sim::kFramFile).c_str(), O_RDWR);
  if (fd < 0) return false;
  bool ok = pwrite(fd, &value, sizeof value, static_cast<off_t>(sim::kFramSettingsOffset + sysinfo_offset)) ==
            static_cast<ssize_t>(sizeof value);
  ::close(fd);
  return ok;
}

template <typename T>
inline T fram_get(size_t sysinfo_offset) {
  T value{};
  int fd = ::open((sim_root() + sim::kFramFile).c_str(), O_RDONLY);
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
  std::string link = sim_root() + "/dev/" + node;
  ::unlink(link.c_str());
  if (::symlink(slave.c_str(), link.c_str()) != 0) return -1;
  return master;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits until text appears in the camera's log (or the deadline passes).
inline bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = sim_root() + "/var/log/messages";
  do {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

template <typename T>
inline T* attach(int key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return nullptr;
  void* p = shmat(id, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<T*>(p);
}

}  // namespace link_test
