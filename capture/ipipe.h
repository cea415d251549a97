// Image pipe: converts the raw frame at the capture request's physical address into a UYVY picture
// through "/dev/dm355_ipipe" (memory to memory), with white balance, colour matrix and gamma.
#pragma once

#include <cstdint>

#include "platform/dm355_ipipe.h"

inline constexpr const char* kIpipeDevice = "/dev/dm355_ipipe";

extern int g_ipipe_fd;  // -1 while closed

int initIpipe(StillMemRequest* request);
int DoIpipe(StillMemRequest* request);
int ipipeToBuffer(StillMemRequest* request, uint8_t* destination);
void* getIpipeBuffer(int i);
void setIpipeParams(IpipeParams* record, uint32_t width, uint32_t height);
int setGammaCurve(float exponent);
int setGammaPreset(int i);
void closeIpipe();

// The stored parameter image of a sensor mode (0 to 2); tables A and B it points to.
const IpipeParams& ipipeParamsImage(int mode);
extern const uint32_t ipipe_table_a[32];
extern const uint32_t ipipe_table_b[32];
// A colour-matrix coefficient as the pipe takes it: c * 256 truncated, low 12 bits.
int32_t ipipeMatrixCoefficient(float c);
// The 3 x 3 matrix of a colour-temperature class; class 1 for any value outside 0 to 6.
const float* ipipeColourMatrix(int32_t colour_class);
// Fills the four tables with v(i) = ((i + 1) / 512)^x * 1024, truncated (or rounded).
void ipipeFillGamma(IpipeGamma* record, double exponent, bool round_nearest);
const IpipeGamma& ipipeGammaPreset(int i);
