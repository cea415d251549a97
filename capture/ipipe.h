// Image pipe: converts the raw frame at the capture request's physical address into a UYVY picture
// through "/dev/dm355_ipipe" (memory to memory), with white balance, colour matrix and gamma.
#pragma once

#include <array>
#include <cstdint>

#include "common/sysinfo.h"
#include "platform/dm355_ipipe.h"
#include "platform/owned.h"

inline constexpr const char* kIpipeDevice = "/dev/dm355_ipipe";
inline constexpr int kIpipeMaxBuffers = 3;

// What the parameter record is built from: the shared records (either may be absent) and the run's
// NDVI flag.
struct IpipeInputs {
  const sysinfo_t* sysinfo = nullptr;
  const sysinfo_local_t* sysinfo_local = nullptr;
  bool ndvi = false;
};

// The image pipe of a run: its descriptor, its mapped output buffers and the inputs it was set up with.
struct ImagePipe {
  DeviceFd fd;
  std::array<DeviceMapping, kIpipeMaxBuffers> buffers;
  uint32_t output_phys = 0;  // physical address of output buffer 0
  IpipeInputs inputs;
};

int initIpipe(ImagePipe& pipe, StillMemRequest* request, const IpipeInputs& inputs);
// Converts into output buffer 0, or into the memory at output_phys when it is given.
int DoIpipe(ImagePipe& pipe, StillMemRequest* request, uint32_t output_phys = 0);
// Leaves the picture in destination: the pipe writes it there itself when destination_phys (the
// destination's physical address, contiguous memory) is given, else it is copied from output buffer 0.
int ipipeToBuffer(ImagePipe& pipe, StillMemRequest* request, uint8_t* destination, uint32_t destination_phys = 0);
void* getIpipeBuffer(const ImagePipe& pipe, int i);
void setIpipeParams(IpipeParams* record, uint32_t width, uint32_t height, const IpipeInputs& inputs);
int setGammaCurve(ImagePipe& pipe, float exponent);
int setGammaPreset(ImagePipe& pipe, int i);
// Unmaps the output buffers, then closes the descriptor; nothing to do on a closed pipe.
void closeIpipe(ImagePipe& pipe);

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
