// Raw capture device: the DM355 video front end on "/dev/video0" for single still frames.
#pragma once

#include <cstdint>

#include "capture/ipipe.h"
#include "common/sysinfo.h"
#include "platform/dm355_capture.h"
#include "platform/owned.h"

inline constexpr const char* kVideoDevice = "/dev/video0";

// A device request repeated while it is interrupted by a signal.
int xioctl(int fd, unsigned long request, void* arg);

// The front end's raw-mode configuration of a sensor mode (0 to 2).
const CcdcRawConfig& ccdcRawConfigImage(int mode);

// Opens and configures the device into video (the run's one capture-device handle, which the JPEG
// writer also uses for its large buffers). The sensor is programmed from local when it is given.
int openVideoDevice(DeviceFd& video, StillMemRequest* request, const sysinfo_local_t* local);
// destination_phys: the destination's physical address when it is contiguous memory the image pipe
// writes by itself (no copy), 0 for ordinary memory.
int captureStill(const DeviceFd& video, ImagePipe& pipe, StillMemRequest* request, uint8_t* destination,
                 uint32_t destination_phys = 0);
int grabRawFrame(const DeviceFd& video, StillMemRequest* request, uint8_t* destination);
// raw_buffer is the request's user buffer, into which source is moved first.
int pushFrameToIpipe(const DeviceFd& video, ImagePipe& pipe, StillMemRequest* request, const uint8_t* source,
                     uint8_t* raw_buffer, uint8_t* destination, uint32_t destination_phys = 0);
// Gives back the kernel buffer the request holds, once; its address is cleared either way.
int releaseStillBuffer(const DeviceFd& video, StillMemRequest* request);
// 0, or -1 after printing the close error on standard error; closed afterwards either way. A failed
// close makes the run's exit status 1.
int closeVideoDevice(DeviceFd& video);
