// The run's picture object: its memory (a fixed block or the heap), geometry and room.
#include "capture/render/still_picture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "capture/render/render_alloc.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

// Faults in the pages of [from, from + bytes) with one call. Rows added to a picture are new pages,
// and one trap per page costs more than moving the whole picture where faults are slow (virtual
// machines). Only the page tables change: contents stay. A kernel without the advice refuses it
// and the first writes fault the pages in as before.
void prefault(uint8_t* from, size_t bytes) {
  static const long page_size = sysconf(_SC_PAGESIZE);
  if (bytes == 0 || page_size <= 0) return;
  const uintptr_t mask = static_cast<uintptr_t>(page_size) - 1;
  // Pages holding any byte of the range belong to the buffer's mapping, so rounding out is safe.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(from) & ~mask;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + bytes + mask) & ~mask;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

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

bool StillPicture::place(std::unique_ptr<PictureBlock> block, uint32_t width, uint32_t height, size_t room_above) {
  if (block == nullptr || block->base() == nullptr || width == 0) return false;
  const size_t picture = size_t{width} * height * 2;
  if (room_above > block->capacity() || picture > block->capacity() - room_above) return false;
  reset();
  block_ = std::move(block);
  offset_ = room_above;
  width_ = width;
  height_ = height;
  return true;
}

bool StillPicture::allocateHeap(uint32_t width, uint32_t height, size_t room_above, size_t room_below) {
  const size_t size = room_above + size_t{width} * height * 2 + room_below;
  if (width == 0 || size == 0) return false;
  uint8_t* p = heapFrame(size, false);
  if (p == nullptr) return false;
  reset();
  heap_ = p;
  heap_size_ = size;
  offset_ = room_above;
  width_ = width;
  height_ = height;
  return true;
}

void StillPicture::adoptHeap(uint8_t* allocation, uint32_t width, uint32_t height) {
  reset();
  heap_ = allocation;
  heap_size_ = size_t{width} * height * 2;
  width_ = width;
  height_ = height;
}

uint8_t* StillPicture::release() {
  uint8_t* p = heap_;
  heap_ = nullptr;
  heap_size_ = offset_ = 0;
  width_ = height_ = 0;
  return p;
}

void StillPicture::reset() {
  std::free(heap_);
  heap_ = nullptr;
  block_.reset();
  heap_size_ = offset_ = 0;
  width_ = height_ = 0;
}

bool StillPicture::reserve(size_t bytes) {
  if (block_ != nullptr) return bytes <= block_->capacity();
  if (heap_ == nullptr) return false;
  if (bytes <= heap_size_) return true;
  // Large pictures are mapped memory: growing them remaps pages rather than copying.
  auto* grown = static_cast<uint8_t*>(g_render_alloc.realloc(heap_, bytes));
  if (grown == nullptr) return false;
  prefault(grown + heap_size_, bytes - heap_size_);
  heap_ = grown;
  heap_size_ = bytes;
  return true;
}

bool StillPicture::growAbove(uint32_t rows) {
  if (base() == nullptr) return false;
  const size_t old_size = bytes(), band = size_t{width_} * rows * 2;
  if (band == 0) return true;
  if (band <= offset_) {
    // The band takes the room kept above: no move of 10 MB, and no first touch of the picture's
    // pages at a new address.
    offset_ -= band;
    std::memcpy(data(), data() + band, band < old_size ? band : old_size);
    height_ += rows;
    return true;
  }
  if (!reserve(offset_ + old_size + band)) return false;
  // Down by the band in band-sized blocks from the end: each block's source and destination never
  // overlap, so each is a plain forward copy, faster than one backward overlapping move, and every
  // byte still moves once. The top rows keep the old ones, as a shift in place leaves them.
  uint8_t* out = data();
  for (size_t end = old_size; end > 0;) {
    const size_t n = end < band ? end : band;
    end -= n;
    std::memcpy(out + end + band, out + end, n);
  }
  height_ += rows;
  return true;
}

bool StillPicture::growBelow(uint32_t rows) {
  if (base() == nullptr) return false;
  if (rows == 0) return true;
  if (!reserve(offset_ + bytes() + size_t{width_} * rows * 2)) return false;
  height_ += rows;
  return true;
}
