// Simulated physical memory of the camera, shared by the capture driver, the image pipe, "/dev/mem"
// and the contiguous-memory allocator of the codec stand-in.
//
// One shared-memory region (a memfd, or a file of ORVA_PHYSMEM_DIR) at a fixed physical base. Blocks are carved from it page-aligned (so
// "/dev/mem" can map any block); every access by physical address is checked against the block
// that holds it, so a driver never reads or writes outside what was allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace simhw {

constexpr uint32_t kPhysBase = 0x82000000u;
constexpr uint32_t kPhysSize = 96u << 20;
constexpr uint32_t kPageSize = 4096;

struct PhysBlock {
  uint32_t addr;
  uint32_t size;
};

// A page-aligned block of at least size bytes, or 0 when there is no room. Like real memory it holds
// whatever it last held (zero if never used).
uint32_t phys_alloc(uint32_t size);
// Releases the block starting at addr; false when no block starts there.
bool phys_free(uint32_t addr);
// The most bytes held in blocks at once so far in this process (page-rounded).
uint64_t phys_peak_held();
// The allocated block holding addr.
std::optional<PhysBlock> phys_block_at(uint32_t addr);
// In-process view of [addr, addr + len), or nullptr unless the range lies inside one block.
uint8_t* phys_span(uint32_t addr, uint64_t len);
// Physical address of a process view of [p, p + len) (the in-process view or a "/dev/mem" mapping),
// or 0 when that memory is not simulated physical memory.
uint32_t phys_from_virt(const void* p, uint64_t len);

// The region's descriptor and base view (for the drivers that map it).
int phys_fd();
uint8_t* phys_base_view();

// "/dev/mem" mappings, so phys_from_virt() also knows them.
void phys_note_mapping(void* p, size_t len, uint32_t phys);
void phys_forget_mapping(void* p);

// The user pointer behind a dm355_user_addr() word, or nullptr.
void* user_ptr(uint32_t alias);

// errno value of an active fault switch "name" (EIO, or the errno named by "name=EINTR"/"name=4"),
// 0 when the switch is off.
int fault_errno(std::string_view name);

// A descriptor for one open of a simulated node.
int open_node_fd(const char* name);

}  // namespace simhw
