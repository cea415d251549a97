// 32-bit aliases for user pointers inside driver records on a 64-bit host.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "drivers/physmem/physmem.h"
#include "platform/dm355_capture.h"

// On the 32-bit camera a user pointer is its own address word: no table is needed there.
#if UINTPTR_MAX != 0xFFFFFFFFu
namespace {

// Aliases look like user addresses of the camera and never collide with the physical region.
constexpr uint32_t kAliasBase = 0x40000000u;
constexpr uint32_t kAliasStep = 16;
constexpr size_t kMaxAliases = 1u << 16;

struct Aliases {
  std::mutex lock;
  std::unordered_map<const void*, uint32_t> by_ptr;
  std::vector<void*> by_index;
};

Aliases& aliases() {
  static Aliases a;
  return a;
}

}  // namespace

uint32_t dm355_user_addr(const void* p) {
  if (p == nullptr) return 0;
  Aliases& a = aliases();
  std::lock_guard<std::mutex> g(a.lock);
  if (auto it = a.by_ptr.find(p); it != a.by_ptr.end()) return it->second;
  if (a.by_index.size() >= kMaxAliases) return 0;
  auto alias = static_cast<uint32_t>(kAliasBase + a.by_index.size() * kAliasStep);
  a.by_index.push_back(const_cast<void*>(p));
  a.by_ptr.emplace(p, alias);
  return alias;
}
#endif

namespace simhw {

void* user_ptr(uint32_t alias) {
#if UINTPTR_MAX == 0xFFFFFFFFu
  // The word is the address itself. Like the camera's drivers copying from user memory, a word that
  // is no mapped address is refused instead of dereferenced.
  if (alias == 0) return nullptr;
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  if (mincore(reinterpret_cast<void*>(alias & ~(page - 1)), 1, &resident) != 0) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(alias));
#else
  if (alias < kAliasBase || (alias - kAliasBase) % kAliasStep != 0) return nullptr;
  Aliases& a = aliases();
  std::lock_guard<std::mutex> g(a.lock);
  size_t i = (alias - kAliasBase) / kAliasStep;
  return i < a.by_index.size() ? a.by_index[i] : nullptr;
#endif
}

}  // namespace simhw
