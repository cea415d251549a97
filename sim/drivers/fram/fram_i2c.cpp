// The simulated I2C bus /dev/i2c-0 with the camera's FRAM at slave address 0x50.
//
// Like the kernel's i2c-dev: I2C_SLAVE selects the device, a write sends bytes to it and a read
// takes bytes from it. The FRAM takes a two-byte address (high byte first) at the start of each
// write, then stores any further bytes there; reads go on from the current address, which wraps at
// the end of the memory. Its contents are the FRAM file of the simulation root, read and written
// on every transfer so the stand-in system_server's changes are seen at once.
//
// Fault switches: "i2c0.open" (no device node), "i2c0.slave" (address select refused),
// "i2c0.write", "i2c0.read" (the transfer is not acknowledged).
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "drivers/faults.h"
#include "fram_layout.h"
#include "platform/paths.h"
#include "platform/sim_device.h"

namespace {

constexpr unsigned long kFramSlave = 0x50;
constexpr unsigned long kNoSlave = ~0ul;

struct Client {
  unsigned long slave = kNoSlave;
  size_t address = 0;
};

class FramBus final : public platform_sim::Device {
 public:
  int open(const char* /*path*/, int /*flags*/) override {
    if (sim::fault_hit("i2c0.open")) return -ENOENT;
    int fd = memfd_create("i2c-0", MFD_CLOEXEC);
    if (fd < 0) return -errno;
    std::lock_guard lock(lock_);
    clients_[fd] = Client{};
    return fd;
  }

  int close(int fd) override {
    {
      std::lock_guard lock(lock_);
      clients_.erase(fd);
    }
    return ::close(fd) == 0 ? 0 : -errno;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    if (request != I2C_SLAVE && request != I2C_SLAVE_FORCE) return -ENOTTY;
    // The address travels as the argument's value, not through a pointer.
    auto address = reinterpret_cast<uintptr_t>(arg);
    if (address > 0x7f) return -EINVAL;
    if (sim::fault_hit("i2c0.slave")) return -EBUSY;
    std::lock_guard lock(lock_);
    clients_[fd].slave = address;
    return 0;
  }

  ssize_t write(int fd, const void* buf, size_t count) override {
    std::lock_guard lock(lock_);
    Client& c = clients_[fd];
    if (c.slave != kFramSlave || sim::fault_hit("i2c0.write")) return -ENXIO;
    const auto* p = static_cast<const unsigned char*>(buf);
    if (count < 2) return -EIO;  // the FRAM answers no write without its address
    c.address = ((size_t{p[0]} << 8) | p[1]) % sim::kFramSize;
    if (count > 2) {
      int r = transfer(c, const_cast<unsigned char*>(p + 2), count - 2, true);
      if (r < 0) return r;
    }
    return static_cast<ssize_t>(count);
  }

  ssize_t read(int fd, void* buf, size_t count) override {
    std::lock_guard lock(lock_);
    Client& c = clients_[fd];
    if (c.slave != kFramSlave || sim::fault_hit("i2c0.read")) return -ENXIO;
    int r = transfer(c, static_cast<unsigned char*>(buf), count, false);
    return r < 0 ? r : static_cast<ssize_t>(count);
  }

  int stat(const char* /*path*/, struct stat* st) override {
    if (sim::fault_hit("i2c0.open")) return -ENOENT;
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    return 0;
  }

 private:
  // Moves count bytes between buf and the FRAM file from the client's address on, wrapping at the
  // end of the memory. A FRAM file that is missing or short reads as erased (zero) memory.
  int transfer(Client& c, unsigned char* buf, size_t count, bool to_fram) {
    std::string path = platform_path(sim::kFramFile);
    int fd = ::open(path.c_str(), to_fram ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0660);
    if (fd < 0 && !(errno == ENOENT && !to_fram)) return -EIO;
    for (size_t done = 0; done < count;) {
      size_t run = count - done;
      if (run > sim::kFramSize - c.address) run = sim::kFramSize - c.address;
      ssize_t n = 0;
      if (to_fram) {
        n = ::pwrite(fd, buf + done, run, static_cast<off_t>(c.address));
      } else if (fd >= 0) {
        n = ::pread(fd, buf + done, run, static_cast<off_t>(c.address));
      }
      if (n < 0 || (to_fram && static_cast<size_t>(n) != run)) {
        ::close(fd);
        return -EIO;
      }
      if (!to_fram && static_cast<size_t>(n) < run) std::fill(buf + done + n, buf + done + run, 0);
      done += run;
      c.address = (c.address + run) % sim::kFramSize;
    }
    if (fd >= 0) ::close(fd);
    return 0;
  }

  std::mutex lock_;
  std::map<int, Client> clients_;
};

FramBus g_bus;
const bool g_registered = platform_sim::register_device("/dev/i2c-0", &g_bus);

}  // namespace
