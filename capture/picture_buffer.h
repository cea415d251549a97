// Where a run's picture lives. Preferably a block of the capture driver's contiguous memory, mapped
// through "/dev/mem": the image pipe writes the picture into it by its physical address and the codec
// reads it in place, so the 10 MB picture is never copied on the CPU. Where that memory cannot be
// had (no "/dev/mem", the driver out of memory), plain malloc memory, which the pipe's output is
// copied into and the writer copies out of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dm355_capture.h"
#include "platform/owned.h"

// size bytes of heap memory for a frame, huge pages advised where the kernel has them; with populate,
// its pages are faulted in at once, for a buffer about to be filled whole. Freed with free.
uint8_t* heapFrame(size_t size, bool populate);

class PictureBuffer {
 public:
  PictureBuffer() = default;
  PictureBuffer(const PictureBuffer&) = delete;
  PictureBuffer& operator=(const PictureBuffer&) = delete;
  ~PictureBuffer() { reset(); }

  // size bytes: a driver block obtained through video (which must stay open until reset), else heap
  // memory. false when neither can be had. Refuses while a buffer is held.
  bool allocate(const DeviceFd& video, size_t size);
  // size bytes of heap memory only.
  bool allocateHeap(size_t size);
  // Gives the block back to the driver, or frees the heap memory; nothing to do when empty.
  void reset();

  uint8_t* base() const { return base_; }
  explicit operator bool() const { return base_ != nullptr; }
  // Physical address of base(), 0 for heap memory.
  uint32_t phys() const { return block_.phys_addr; }
  // Bytes of a driver block, which is never reallocated; 0 for heap memory, which may be.
  size_t fixedCapacity() const { return phys() != 0 ? size_ : 0; }
  // Takes the heap allocation back from a renderer that may have moved it with realloc.
  void adopt(uint8_t* base);

 private:
  const DeviceFd* video_ = nullptr;
  DeviceFd mem_;
  DeviceMapping mapping_;
  StillMemRequest block_{};
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};
