// Raw capture device: the DM355 video front end on "/dev/video0" for single still frames.
#pragma once

#include <cstdint>

#include "platform/dm355_capture.h"

inline constexpr const char* kVideoDevice = "/dev/video0";

// The process-wide capture-device handle, -1 while closed. The JPEG writer borrows it for its
// large buffers.
extern int g_video_fd;

// A device request repeated while it is interrupted by a signal.
int xioctl(int fd, unsigned long request, void* arg);

// The front end's raw-mode configuration of a sensor mode (0 to 2).
const CcdcRawConfig& ccdcRawConfigImage(int mode);

int openVideoDevice(StillMemRequest* request);
int captureStill(StillMemRequest* request, uint8_t* destination);
int grabRawFrame(StillMemRequest* request, uint8_t* destination);
int pushFrameToIpipe(StillMemRequest* request, const uint8_t* source, uint8_t* destination);
int releaseStillBuffer();
// Ends the process with status 1 when the close fails.
void closeVideoDevice();
