// Simulated RS-485 serial driver on /dev/ttyS0: the line is the pty at $ORVA_ROOT/dev/ttyS0 (made by
// the simulated datalogger); the driver's private requests are served here. Written bytes are held
// until the transmit request, as the driver sends a frame only when told to.
//
// Fault switches: rs485.open (node absent), rs485.ext (extensions refused),
// rs485.transmit (transmit fails), rs485.poll (poll fails).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "drivers/faults.h"
#include "platform/paths.h"
#include "platform/rs485.h"
#include "platform/sim_device.h"

namespace {

class Rs485Driver : public platform_sim::Device {
 public:
  int open(const char* path, int flags) override {
    if (sim::fault_hit("rs485.open")) return -ENOENT;
    int fd = ::open(platform_path(path).c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    std::lock_guard<std::mutex> g(mu_);
    ports_[fd] = Port{};
    return fd;
  }

  int close(int fd) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ports_.erase(fd);
    }
    return ::close(fd) == 0 ? 0 : -errno;
  }

  ssize_t write(int fd, const void* buf, size_t count) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ports_.find(fd);
    if (it == ports_.end()) return -EBADF;
    auto& out = it->second.pending;
    if (out.size() + count > kHoldMax) return -ENOSPC;
    const auto* p = static_cast<const uint8_t*>(buf);
    out.insert(out.end(), p, p + count);
    return static_cast<ssize_t>(count);
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ports_.find(fd);
    if (it == ports_.end()) return -EBADF;
    Port& port = it->second;
    switch (request) {
      case kRs485EnableExt:
        if (arg == nullptr) return -EFAULT;
        if (sim::fault_hit("rs485.ext")) return 0;
        port.ext = *static_cast<int*>(arg) == 1;
        return 1;
      case kRs485SetAddress:
        if (arg == nullptr) return -EFAULT;
        std::memcpy(&port.addr, arg, sizeof port.addr);
        return 0;
      case kRs485Transmit: {
        if (sim::fault_hit("rs485.transmit")) {
          port.pending.clear();
          return 1;
        }
        size_t done = 0;
        while (done < port.pending.size()) {
          ssize_t n = ::write(fd, port.pending.data() + done, port.pending.size() - done);
          if (n < 0 && errno == EAGAIN) {
            usleep(1000);
            continue;
          }
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        bool all = done == port.pending.size();
        port.pending.clear();
        return all ? 0 : 2;
      }
      case kRs485Poll: {
        if (sim::fault_hit("rs485.poll")) return -EIO;
        int ready = 0;
        if (::ioctl(fd, FIONREAD, &ready) != 0) return -errno;
        return ready;
      }
      case kRs485Read: {
        if (arg == nullptr) return -EFAULT;
        ssize_t n = ::read(fd, arg, kRs485ReadMax);
        if (n < 0) return errno == EAGAIN ? 0 : -errno;
        return static_cast<int>(n);
      }
      default:
        return -ENOTTY;
    }
  }

 private:
  static constexpr size_t kHoldMax = 8192;
  struct Port {
    std::vector<uint8_t> pending;
    bool ext = false;
    uint32_t addr = 0;
  };
  std::mutex mu_;
  std::map<int, Port> ports_;
};

Rs485Driver g_driver;
const bool g_registered = platform_sim::register_device("/dev/ttyS0", &g_driver);

}  // namespace
