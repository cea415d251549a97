// Where a run's picture lives. Preferably a block of the capture driver's contiguous memory, mapped
// through "/dev/mem": the image pipe writes the picture into it by its physical address and the codec
// reads it in place, so the 10 MB picture is never copied on the CPU. Where that memory cannot be
// had (no "/dev/mem", the driver out of memory), heap memory, which the pipe's output is copied
// into and the writer copies out of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/render/still_picture.h"
#include "platform/dm355_capture.h"
#include "platform/owned.h"

// A block of the capture driver's memory, mapped through "/dev/mem"; given back to the driver when
// it goes, through the capture device it came from (which must stay open until then).
class DriverBlock : public PictureBlock {
 public:
  DriverBlock() = default;
  DriverBlock(const DriverBlock&) = delete;
  DriverBlock& operator=(const DriverBlock&) = delete;
  ~DriverBlock() override;

  // size bytes from the driver behind video; 0, or -errno.
  int allocate(const DeviceFd& video, size_t size);

  uint8_t* base() const override { return mapping_.as<uint8_t>(); }
  size_t capacity() const override { return block_.phys_addr != 0 ? block_.size : 0; }
  uint32_t phys() const override { return block_.phys_addr; }

 private:
  void release();
  const DeviceFd* video_ = nullptr;
  DeviceFd mem_;
  DeviceMapping mapping_;
  StillMemRequest block_{};
};

// The run's picture, width x height with room_above bytes kept above it and room_below below: in a
// driver block when the device gives one, else on the heap (logged). false when neither can be had.
bool allocatePicture(StillPicture& picture, const DeviceFd& video, uint32_t width, uint32_t height, size_t room_above,
                     size_t room_below);
