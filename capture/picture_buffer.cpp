// The picture's memory: a driver block mapped through /dev/mem, or the heap.
#include "capture/picture_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "capture/capture_device.h"
#include "common/logger.h"

#define MOD "picture_buffer"

namespace {

constexpr const char* kMemDevice = "/dev/mem";

}  // namespace

DriverBlock::~DriverBlock() { release(); }

int DriverBlock::allocate(const DeviceFd& video, size_t size) {
  release();
  if (size == 0 || size > UINT32_MAX || !video.is_open()) return -EINVAL;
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
  if (r != 0) release();
  return r;
}

void DriverBlock::release() {
  mapping_.unmap();
  if (block_.phys_addr != 0 && video_ != nullptr && video_->is_open() &&
      xioctl(video_->get(), STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC, &block_) != 0)
    LOG_LINE(MOD, kLogLevelError, "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_DEALLOC is failed\n");
  block_ = StillMemRequest{};
  video_ = nullptr;
  mem_.close();
}

bool allocatePicture(StillPicture& picture, const DeviceFd& video, uint32_t width, uint32_t height, size_t room_above,
                     size_t room_below) {
  const size_t size = room_above + size_t{width} * height * 2 + room_below;
  auto block = std::make_unique<DriverBlock>();
  const int r = block->allocate(video, size);
  if (r == 0 && picture.place(std::move(block), width, height, room_above)) return true;
  if (video.is_open())
    LOG_LINE(MOD, kLogLevelInfo, "no contiguous block for the picture (%s), using heap memory\n", std::strerror(-r));
  return picture.allocateHeap(width, height, room_above, room_below);
}
