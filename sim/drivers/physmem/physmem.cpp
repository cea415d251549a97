// Simulated physical memory: one shared-memory region, a first-fit block allocator, address translation.
#include "drivers/physmem/physmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "drivers/faults.h"

namespace simhw {
namespace {

struct Region {
  int fd = -1;
  uint8_t* view = nullptr;
  std::mutex lock;
  std::map<uint32_t, uint32_t> blocks;  // start -> size (page-rounded)
  uint64_t held = 0, peak_held = 0;
  struct Mapping {
    uint8_t* p;
    size_t len;
    uint32_t phys;
  };
  std::map<uintptr_t, Mapping> mappings;  // "/dev/mem" views by start address
};

// The region's backing: an unnamed file in ORVA_PHYSMEM_DIR when the simulated camera names one (a
// memory file system with huge pages, see sim/orva-sim), else a memfd. The camera's physical memory
// is mapped whole by its kernel; in 4 KiB pages every first touch of a frame buffer costs a trap per
// page, which made the simulated memory one of the dearest parts of a run.
int region_fd() {
  if (const char* dir = std::getenv("ORVA_PHYSMEM_DIR"); dir != nullptr && *dir != '\0') {
    const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
  return memfd_create("orva-physmem", MFD_CLOEXEC);
}

Region& region() {
  static Region* r = [] {
    auto* reg = new Region;
    reg->fd = region_fd();
    if (reg->fd < 0 || ftruncate(reg->fd, kPhysSize) != 0) {
      std::perror("sim physmem");
      std::abort();
    }
    void* v = mmap(nullptr, kPhysSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, reg->fd, 0);
    if (v == MAP_FAILED) {
      std::perror("sim physmem map");
      std::abort();
    }
    reg->view = static_cast<uint8_t*>(v);
    return reg;
  }();
  return *r;
}

uint64_t round_page(uint64_t n) { return (n + kPageSize - 1) / kPageSize * kPageSize; }

// Caller holds the lock.
const std::pair<const uint32_t, uint32_t>* containing(Region& r, uint32_t addr) {
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return nullptr;
  --it;
  if (static_cast<uint64_t>(addr) < static_cast<uint64_t>(it->first) + it->second) return &*it;
  return nullptr;
}

}  // namespace

uint32_t phys_alloc(uint32_t size) {
  if (size == 0) return 0;
  uint64_t need = round_page(size);
  Region& r = region();
  std::lock_guard<std::mutex> g(r.lock);
  uint64_t cursor = kPhysBase;
  for (const auto& [start, len] : r.blocks) {
    if (start - cursor >= need) break;
    cursor = static_cast<uint64_t>(start) + len;
  }
  if (cursor + need > static_cast<uint64_t>(kPhysBase) + kPhysSize) return 0;
  auto addr = static_cast<uint32_t>(cursor);
  r.blocks.emplace(addr, static_cast<uint32_t>(need));
  r.held += need;
  if (r.held > r.peak_held) r.peak_held = r.held;
  return addr;
}

bool phys_free(uint32_t addr) {
  Region& r = region();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.blocks.find(addr);
  if (it == r.blocks.end()) return false;
  // Physical memory keeps its pages and contents when a block is freed; giving the pages back to the
  // host would make every later block pay for faulting them in again.
  r.held -= it->second;
  r.blocks.erase(it);
  return true;
}

uint64_t phys_peak_held() {
  Region& r = region();
  std::lock_guard<std::mutex> g(r.lock);
  return r.peak_held;
}

std::optional<PhysBlock> phys_block_at(uint32_t addr) {
  Region& r = region();
  std::lock_guard<std::mutex> g(r.lock);
  if (auto* b = containing(r, addr)) return PhysBlock{b->first, b->second};
  return std::nullopt;
}

uint8_t* phys_span(uint32_t addr, uint64_t len) {
  Region& r = region();
  std::lock_guard<std::mutex> g(r.lock);
  auto* b = containing(r, addr);
  if (b == nullptr || static_cast<uint64_t>(addr) + len > static_cast<uint64_t>(b->first) + b->second) return nullptr;
  return r.view + (addr - kPhysBase);
}

uint32_t phys_from_virt(const void* p, uint64_t len) {
  Region& r = region();
  auto u = reinterpret_cast<uintptr_t>(p);
  auto base = reinterpret_cast<uintptr_t>(r.view);
  std::lock_guard<std::mutex> g(r.lock);
  if (u >= base && u - base + len <= kPhysSize) return static_cast<uint32_t>(kPhysBase + (u - base));
  auto it = r.mappings.upper_bound(u);
  if (it == r.mappings.begin()) return 0;
  --it;
  const auto& m = it->second;
  uintptr_t start = reinterpret_cast<uintptr_t>(m.p);
  if (u - start + len <= m.len) return static_cast<uint32_t>(m.phys + (u - start));
  return 0;
}

int phys_fd() { return region().fd; }
uint8_t* phys_base_view() { return region().view; }

void phys_note_mapping(void* p, size_t len, uint32_t phys) {
  Region& r = region();
  std::lock_guard<std::mutex> g(r.lock);
  r.mappings[reinterpret_cast<uintptr_t>(p)] = {static_cast<uint8_t*>(p), len, phys};
}

void phys_forget_mapping(void* p) {
  Region& r = region();
  std::lock_guard<std::mutex> g(r.lock);
  r.mappings.erase(reinterpret_cast<uintptr_t>(p));
}

int fault_errno(std::string_view name) {
  auto v = sim::fault_value(name);
  if (!v) return 0;
  static const std::map<std::string, int> kNames = {
      {"EINTR", EINTR}, {"EIO", EIO},       {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},
      {"EAGAIN", EAGAIN}, {"ENODEV", ENODEV}, {"EFAULT", EFAULT}, {"ENOENT", ENOENT}, {"ETIMEDOUT", ETIMEDOUT}};
  if (v->empty()) return EIO;
  if (auto it = kNames.find(*v); it != kNames.end()) return it->second;
  int n = std::atoi(v->c_str());
  return n > 0 ? n : EIO;
}

int open_node_fd(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

}  // namespace simhw
