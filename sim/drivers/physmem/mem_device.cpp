// "/dev/mem": maps simulated physical memory at its physical address.
//
// Fault switches:
//   mem.absent   the node is missing (stat and open fail with ENOENT)
//   mem.open     open fails (EACCES, as for an unprivileged user)
//   mem.mmap     mmap fails (EINVAL)
#include <sys/mman.h>

#include <cerrno>

#include "drivers/faults.h"
#include "drivers/physmem/physmem.h"
#include "platform/sim_device.h"

namespace simhw {
namespace {

class MemDevice : public platform_sim::Device {
 public:
  int open(const char*, int) override {
    if (sim::fault_hit("mem.absent")) return -ENOENT;
    if (sim::fault_hit("mem.open")) return -EACCES;
    return open_node_fd("orva-dev-mem");
  }

  int stat(const char* path, struct stat* st) override {
    if (sim::fault_hit("mem.absent")) return -ENOENT;
    return Device::stat(path, st);
  }

  // Like the kernel, any page-aligned range of physical memory may be mapped; outside the simulated
  // region there is nothing to map.
  void* mmap(void* addr, size_t length, int prot, int flags, int, off_t offset, int* err) override {
    uint64_t off = static_cast<uint64_t>(offset);
    if (sim::fault_hit("mem.mmap") || length == 0 || off % kPageSize != 0 || off < kPhysBase ||
        off + length > static_cast<uint64_t>(kPhysBase) + kPhysSize) {
      *err = EINVAL;
      return MAP_FAILED;
    }
    void* p = ::mmap(addr, length, prot, flags, phys_fd(), static_cast<off_t>(off - kPhysBase));
    if (p == MAP_FAILED) {
      *err = errno;
      return MAP_FAILED;
    }
    phys_note_mapping(p, length, static_cast<uint32_t>(off));
    return p;
  }

  int munmap(void* addr, size_t length) override {
    phys_forget_mapping(addr);
    return Device::munmap(addr, length);
  }
};

MemDevice g_mem;
const bool g_registered = platform_sim::register_device("/dev/mem", &g_mem);

}  // namespace
}  // namespace simhw
