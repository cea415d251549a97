// The picture of a run: a UYVY image with its geometry, the memory it lives in and the room kept
// above and below it for what is added (a banner's band, the NDVI legend). The capture writes it,
// the banner and the legend grow it, the writer encodes it, all through this one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A fixed block of memory the picture may live in (the capture driver's, mapped): never
// reallocated, and given back by its owner when the picture lets it go.
class PictureBlock {
 public:
  virtual ~PictureBlock() = default;
  virtual uint8_t* base() const = 0;
  virtual size_t capacity() const = 0;
  // Physical address of base(), for hardware that reads the block by itself.
  virtual uint32_t phys() const = 0;
};

// size bytes of heap memory for a frame, huge pages advised where the kernel has them; with populate,
// its pages are faulted in at once, for a buffer about to be filled whole. Freed with free.
uint8_t* heapFrame(size_t size, bool populate);

class StillPicture {
 public:
  StillPicture() = default;
  StillPicture(const StillPicture&) = delete;
  StillPicture& operator=(const StillPicture&) = delete;
  ~StillPicture() { reset(); }

  // A width x height picture in a fixed block, starting room_above bytes into it; the rest of the
  // block is the room below. false (nothing taken) when it does not fit.
  bool place(std::unique_ptr<PictureBlock> block, uint32_t width, uint32_t height, size_t room_above);
  // The same in heap memory of room_above + the picture + room_below bytes; false without memory.
  bool allocateHeap(uint32_t width, uint32_t height, size_t room_above, size_t room_below);
  // Takes over malloc memory holding a width x height picture at its start (the entry points that
  // pass a picture by pointer); release() hands it back.
  void adoptHeap(uint8_t* allocation, uint32_t width, uint32_t height);
  uint8_t* release();
  // Frees the heap memory or lets the block go; the picture is then empty.
  void reset();

  explicit operator bool() const { return base() != nullptr; }
  uint8_t* data() const { return base() != nullptr ? base() + offset_ : nullptr; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t bytes() const { return size_t{width_} * height_ * 2; }
  size_t roomAbove() const { return offset_; }
  // Physical address of data(), 0 for heap memory.
  uint32_t phys() const { return block_ != nullptr ? block_->phys() + static_cast<uint32_t>(offset_) : 0; }
  // Bytes from data() to the end of a fixed block, which hardware may read in place; 0 for heap.
  size_t blockBytesFromData() const { return block_ != nullptr ? block_->capacity() - offset_ : 0; }

  // Adds rows above the picture: in the room above when it holds them (the picture stays where it
  // is), otherwise by moving the picture down within its memory (a fixed block's room below, or
  // heap memory grown). The new top rows start as the old top rows, as a move leaves them; where
  // the picture had fewer rows, they hold whatever the memory held. false, the picture unchanged,
  // when there is no room.
  bool growAbove(uint32_t rows);
  // Adds rows below: in the room below, or heap memory grown. The new rows hold whatever the memory
  // held. false, the picture unchanged, when there is no room.
  bool growBelow(uint32_t rows);

 private:
  uint8_t* base() const { return block_ != nullptr ? block_->base() : heap_; }
  // Makes the memory hold `bytes` from its start; heap memory grows, a block only has what it has.
  bool reserve(size_t bytes);

  std::unique_ptr<PictureBlock> block_;
  uint8_t* heap_ = nullptr;
  size_t heap_size_ = 0;  // bytes of heap_ known to be ours
  size_t offset_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};
