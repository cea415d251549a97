// "/dev/mem": maps simulated physical memory at its physical address.
//
// A shared read-write mapping is the process's one standing view of the region, as the kernel maps
// the same physical pages: a fresh host mapping per request would cost a first-touch trap on every
// page each time a buffer is mapped, which the camera never pays.
//
// Fault switches:
//   mem.absent   the node is missing (stat and open fail with ENOENT)
//   mem.open     open fails (EACCES, as for an unprivileged user)
//   mem.mmap     mmap fails (EINVAL)
#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>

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
    if (addr == nullptr && prot == (PROT_READ | PROT_WRITE) && (flags & MAP_TYPE) == MAP_SHARED &&
        (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) == 0) {
      void* view = phys_base_view() + (off - kPhysBase);
      std::lock_guard<std::mutex> g(lock_);
      ++views_[view];
      return view;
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
    {
      std::lock_guard<std::mutex> g(lock_);
      if (auto it = views_.find(addr); it != views_.end()) {
        if (--it->second == 0) views_.erase(it);
        return 0;  // the standing view stays
      }
    }
    phys_forget_mapping(addr);
    return Device::munmap(addr, length);
  }

 private:
  std::mutex lock_;
  std::map<void*, unsigned> views_;  // standing-view addresses handed out, with their counts
};

MemDevice g_mem;
const bool g_registered = platform_sim::register_device("/dev/mem", &g_mem);

}  // namespace
}  // namespace simhw
