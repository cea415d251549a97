#include "capture/picture_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "capture/capture_device.h"
#include "common/logger.h"

#define MOD "picture_buffer"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr const char* kMemDevice = "/dev/mem";

}  // namespace

// A 10 MB heap buffer is fresh memory each run, and its first touch costs a trap per 4 KiB page; huge
// pages, where the kernel has them, cut that to a few. The advice spans whole pages around the
// buffer, so malloc's own mapping of it stays one piece and realloc can still move it without
// copying. A kernel without either advice refuses it, and the first writes fault the pages in.
uint8_t* heapFrame(size_t size, bool populate) {
  auto* p = static_cast<uint8_t*>(std::malloc(size));
  if (p == nullptr) return nullptr;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = at & ~(page - 1), end = (at + size + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  if (populate) {
    // Only the buffer's own pages: the whole pages around it may hold the allocator's other blocks.
    const uintptr_t first = (at + page - 1) & ~(page - 1), last = (at + size) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
  return p;
}

bool PictureBuffer::allocate(const DeviceFd& video, size_t size) {
  if (base_ != nullptr || size == 0) return false;
  if (size <= UINT32_MAX && video.is_open()) {
    block_ = StillMemRequest{0, 0, 0, 0, 0, static_cast<uint32_t>(size)};
    int r = mem_.open(kMemDevice, O_RDWR | O_SYNC);
    if (r == 0) {
      if (xioctl(video.get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC, &block_) != 0) {
        r = -errno;
        block_.phys_addr = 0;
      } else {
        video_ = &video;
        r = mapping_.map(size, PROT_READ | PROT_WRITE, MAP_SHARED, mem_.get(), block_.phys_addr);
      }
    }
    if (r == 0) {
      base_ = mapping_.as<uint8_t>();
      size_ = size;
      return true;
    }
    LOG_LINE(MOD, kLogLevelInfo, "no contiguous block for the picture (%s), using heap memory\n", std::strerror(-r));
    reset();
  }
  return allocateHeap(size);
}

bool PictureBuffer::allocateHeap(size_t size) {
  if (base_ != nullptr || size == 0) return false;
  base_ = heapFrame(size, false);
  size_ = base_ != nullptr ? size : 0;
  return base_ != nullptr;
}

void PictureBuffer::reset() {
  if (block_.phys_addr == 0) std::free(base_);
  base_ = nullptr;
  size_ = 0;
  mapping_.unmap();
  if (block_.phys_addr != 0 && video_ != nullptr && video_->is_open() &&
      xioctl(video_->get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &block_) != 0)
    LOG_LINE(MOD, kLogLevelError, "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC is failed\n");
  block_ = StillMemRequest{};
  video_ = nullptr;
  mem_.close();
}

void PictureBuffer::adopt(uint8_t* base) {
  if (block_.phys_addr == 0) base_ = base;
}
