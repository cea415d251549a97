// Image pipe client: parameter record, gamma tables and the one- or two-pass conversion.
#include "capture/ipipe.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "capture/capture_device.h"
#include "common/logger.h"
#include "platform/device.h"

#define MOD "ipipe"

const uint32_t ipipe_table_a[32] = {64,  64,  64,  128, 128, 128, 128, 128, 128, 128, 128,
                                    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                    128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
const uint32_t ipipe_table_b[32] = {31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31,
                                    31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31};

namespace {

struct ParamWord {
  uint16_t offset;
  int32_t mode[3];
};
// Words every record gets whatever the frame, as the driver expects them.
struct FixedWord {
  uint16_t offset;
  int32_t value;
};
constexpr FixedWord kFixedWords[] = {
    {248, 0}, {252, 0}, {256, 0}, {260, 0}, {264, 0}, {268, 0}, {272, 1}, {276, 3}, {280, 0}, {284, 0}, {288, 0},
    {292, 0}, {492, 0}, {504, 0}, {516, 0}, {512, 256}, {520, 256}, {688, 1}, {692, 0}, {68, 0}, {72, 0},
};

constexpr int32_t kTableA = 0x7A7A0001;  // placeholders, replaced by the tables' addresses
constexpr int32_t kTableB = 0x7A7A0002;
constexpr ParamWord kParamWords[] = {
    {0, {4, 2, 4}},         {4, {1, 1, 1}},         {20, {5, 5, 5}},        {24, {1, 1, 1}},
    {32, {1, 1, 1}},        {56, {16, 16, 16}},     {60, {512, 512, 512}},  {64, {1, 1, 1}},
    {76, {2, 1, 3}},        {80, {3, 0, 2}},        {84, {0, 3, 1}},        {88, {1, 2, 0}},
    {116, {0, 0, 4}},       {128, {0, 0, 1}},       {144, {0, kTableA, 0}}, {148, {0, kTableB, 0}},
    {156, {0, 1, 1}},       {160, {0, 1, 1}},       {164, {0, 1, 1}},       {172, {9, 9, 9}},
    {176, {128, 128, 128}}, {180, {500, 500, 500}}, {184, {4096, 4096, 4096}}, {188, {800, 800, 800}},
    {296, {15, 16, 16}},    {300, {20, 0, 0}},      {304, {77, 77, 77}},    {308, {150, 150, 150}},
    {312, {29, 29, 29}},    {316, {980, 980, 980}}, {320, {940, 940, 940}}, {324, {128, 128, 128}},
    {328, {128, 128, 128}}, {332, {917, 917, 917}}, {336, {1003, 1003, 1003}}, {344, {128, 128, 128}},
    {348, {128, 128, 128}}, {356, {255, 255, 255}}, {364, {255, 255, 255}}, {372, {1, 1, 1}},
    {376, {1, 1, 0}},       {380, {1, 1, 0}},       {384, {2, 2, 4}},       {388, {48, 48, 48}},
    {392, {12, 12, 12}},    {396, {-10, -10, 1014}}, {400, {12, 12, 12}},   {408, {-6, -6, 1018}},
    {412, {-10, -10, 1014}}, {416, {-6, -6, 1018}}, {420, {-2, -2, 1022}},  {428, {1, 1, 1}},
    {440, {7, 7, 7}},       {444, {235, 235, 235}}, {476, {1, 1, 1}},       {480, {1, 1, 0}},
    {536, {1, 1, 0}},       {552, {359, 359, 329}}, {556, {639, 639, 439}}, {568, {512, 512, 745}},
    {576, {512, 512, 745}}, {676, {5184, 5184, 880}}, {684, {8191, 8191, 330}},
};

std::array<IpipeParams, 3> makeParamImages() {
  std::array<IpipeParams, 3> images{};
  for (int m = 0; m < 3; ++m) {
    for (const ParamWord& w : kParamWords) {
      int32_t v = w.mode[m];
      if (v == kTableA) v = static_cast<int32_t>(dm355_user_addr(ipipe_table_a));
      if (v == kTableB) v = static_cast<int32_t>(dm355_user_addr(ipipe_table_b));
      ipipe_word(images[static_cast<size_t>(m)], w.offset) = v;
    }
  }
  return images;
}

constexpr float kColourMatrices[7][9] = {
    {1.93f, -0.96f, 0.05f, -0.371f, 1.595f, -0.224f, -0.311f, -1.499f, 2.869f},
    {1.6095f, -0.7108f, 0.09375f, -0.3358f, 1.8633f, -0.5352f, -0.1172f, -0.7188f, 1.8325f},
    {1.922f, -0.956f, 0.05f, -0.371f, 1.595f, -0.224f, -0.293f, -1.414f, 2.707f},
    {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f},
    {1, 0, 0, 0, 1, 0, 0, 0, 1},
    {1.468553f, -0.390019f, -0.2095948f, -0.2825172f, 1.1021295f, -0.00383f, -0.0515533f, -1.0471536f, 1.9008672f},
    {1.850147f, -0.656088f, -0.11445f, -0.25788f, 1.56152f, -0.297342f, -0.044534f, -0.707892f, 1.626566f},
};
constexpr int kNdviColourClass = 4;

IpipeGamma makePreset(uint32_t h0, uint32_t h1, uint32_t h2) {
  IpipeGamma g{};
  ipipeFillGamma(&g, 0.45, true);
  g.header[0] = h0;
  g.header[1] = h1;
  g.header[2] = h2;
  g.header[3] = 1;
  g.header[4] = 3;
  return g;
}

int currentMode(const IpipeInputs& inputs) {
  const sysinfo_local_t* local = inputs.sysinfo_local;
  int mode = local != nullptr ? local->sensor_mode : 1;
  return mode >= 0 && mode < 3 ? mode : 0;
}

}  // namespace

const IpipeParams& ipipeParamsImage(int mode) {
  static const std::array<IpipeParams, 3> images = makeParamImages();
  return images[static_cast<size_t>(mode >= 0 && mode < 3 ? mode : 0)];
}

int32_t ipipeMatrixCoefficient(float c) {
  auto scaled = static_cast<int32_t>(c * 256.0f);  // truncated toward zero
  return scaled & 0xFFF;
}

const float* ipipeColourMatrix(int32_t colour_class) {
  if (colour_class < 0 || colour_class > 6) colour_class = 1;
  return kColourMatrices[colour_class];
}

void ipipeFillGamma(IpipeGamma* record, double exponent, bool round_nearest) {
  int32_t prev = 0;
  for (size_t i = 0; i < IPIPE_GAMMA_ENTRIES; ++i) {
    double v = std::pow(static_cast<double>(i + 1) / 512.0, exponent) * 1024.0;
    auto value = static_cast<int32_t>(round_nearest ? std::lround(v) : static_cast<long>(v));
    for (auto& table : record->table) {
      table[i].slope = static_cast<int16_t>(value - prev);
      table[i].offset = static_cast<int16_t>(prev);
    }
    prev = value;
  }
}

const IpipeGamma& ipipeGammaPreset(int i) {
  static const IpipeGamma preset0 = makePreset(0, 0, 0);
  static const IpipeGamma preset1 = makePreset(1, 1, 1);
  return i == 0 ? preset0 : preset1;
}

void setIpipeParams(IpipeParams* p, uint32_t w, uint32_t h, const IpipeInputs& inputs) {
  auto set = [p](size_t offset, int64_t v) { ipipe_word(*p, offset) = static_cast<int32_t>(v); };
  const int64_t W = w, H = h;
  set(IPIPE_PARAM_PADDED_WIDTH, W + 8);
  set(IPIPE_PARAM_PADDED_HEIGHT, H + 10);
  set(IPIPE_PARAM_WIDTH, W);
  set(IPIPE_PARAM_HEIGHT, H);
  const int64_t pitch = (2 * W + 31) / 32 * 32;
  set(IPIPE_PARAM_OUTPUT_PITCH, pitch);
  set(IPIPE_PARAM_OUTPUT_PITCH_2, pitch);
  set(IPIPE_PARAM_OUTPUT_HEIGHT, H);
  const bool split = w > IPIPE_MAX_PASS_WIDTH;
  set(IPIPE_PARAM_LAST_INPUT_COLUMN, split ? W / 2 + 31 : W - 1);
  set(IPIPE_PARAM_LAST_OUTPUT_COLUMN, split ? W / 2 - 1 : W - 1);
  set(IPIPE_PARAM_LAST_LINE, H - 1);
  set(IPIPE_PARAM_LAST_OUTPUT_LINE, H - 1);
  set(IPIPE_PARAM_WIDTH_1280_A, w == 1280 ? 1 : 0);
  set(IPIPE_PARAM_WIDTH_1280_B, w == 1280 ? 1 : 0);

  const sysinfo_local_t* local = inputs.sysinfo_local;
  if (local != nullptr) {
    set(IPIPE_PARAM_DIGITAL_GAIN, static_cast<int64_t>(local->ipipe_digital_gain) - 84);
    for (size_t i = 0; i < 4; ++i) set(IPIPE_PARAM_WB_GAINS + 4 * i, local->ipipe_wb_gain[i]);
  }

  int32_t colour_class = inputs.sysinfo != nullptr ? inputs.sysinfo->wb_colour_temp : 1;
  if (inputs.ndvi) colour_class = kNdviColourClass;
  const float* m = ipipeColourMatrix(colour_class);
  for (size_t i = 0; i < 9; ++i) set(IPIPE_PARAM_COLOUR_MATRIX + 4 * i, ipipeMatrixCoefficient(m[i]));

  for (const FixedWord& f : kFixedWords) set(f.offset, f.value);
}

int initIpipe(ImagePipe& pipe, StillMemRequest* request, const IpipeInputs& inputs) {
  LOG_LINE(MOD, kLogLevelInfo, "Start ipipe init\n");
  pipe.inputs = inputs;
  if (pipe.fd.open(kIpipeDevice, O_RDWR) < 0) {
    LOG_LINE(MOD, kLogLevelError, "failed to open ipipe device\n");
    return -1;
  }
  IpipeParams params = ipipeParamsImage(currentMode(inputs));
  setIpipeParams(&params, request->width, request->height, inputs);
  if (xioctl(pipe.fd.get(), IPIPE_SET_PARAM, &params) < 0) {
    LOG_LINE(MOD, kLogLevelError, "IPIPE_SET_PARAM fail\n");
    return -1;
  }
  for (DeviceMapping& b : pipe.buffers) b.unmap();
  IpipeReqBufs req{IPIPE_BUF_OUTPUT, request->width * request->height * 2, 2};
  // A count of 0 leaves no buffer to convert into.
  if (xioctl(pipe.fd.get(), IPIPE_REQBUF, &req) < 0 || req.count == 0) {
    LOG_LINE(MOD, kLogLevelError, "IPIPE_REQBUF fail\n");
    return -1;
  }
  // The table has 3 entries whatever count the driver reports.
  const uint32_t count = req.count < kIpipeMaxBuffers ? req.count : kIpipeMaxBuffers;
  for (uint32_t i = 0; i < count; ++i) {
    IpipeBuffer buf{};
    buf.index = static_cast<int32_t>(i);
    buf.buf_type = IPIPE_BUF_OUTPUT;
    if (xioctl(pipe.fd.get(), IPIPE_QUERYBUF, &buf) < 0) {
      LOG_LINE(MOD, kLogLevelError, "IPIPE_QUERYBUF fail\n");
      return -1;
    }
    if (i == 0) pipe.output_phys = buf.offset;
    if (pipe.buffers[i].map(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, pipe.fd.get(), buf.offset) < 0) {
      LOG_LINE(MOD, kLogLevelError, "cannot mmap buffer %d\n", static_cast<int>(i));
      return -1;
    }
  }
  return 0;
}

int DoIpipe(ImagePipe& pipe, StillMemRequest* request, uint32_t output_phys) {
  IpipeParams params = ipipeParamsImage(currentMode(pipe.inputs));
  setIpipeParams(&params, request->width, request->height, pipe.inputs);
  if (xioctl(pipe.fd.get(), IPIPE_SET_PARAM, &params) < 0) {
    LOG_LINE(MOD, kLogLevelError, "error in setting parameters\n");
    return -1;
  }
  if (pipe.inputs.ndvi)
    setGammaPreset(pipe, 1);
  else
    setGammaCurve(pipe, 0.5f);

  const uint32_t size = request->width * request->height * 2;
  IpipeConvert conv{};
  conv.in = {-1, 0, request->phys_addr, size};
  conv.out = {-1, 0, output_phys != 0 ? output_phys : pipe.output_phys, size};
  if (xioctl(pipe.fd.get(), IPIPE_CONVERT, &conv) < 0) {
    LOG_LINE(MOD, kLogLevelError, "DoIpipe: Cannot convert (%m)\n");
    return -1;
  }
  if (request->width > IPIPE_MAX_PASS_WIDTH) {
    conv.in.phys_addr += request->width;
    conv.out.phys_addr += request->width;
    if (xioctl(pipe.fd.get(), IPIPE_CONVERT, &conv) < 0) {
      LOG_LINE(MOD, kLogLevelError, "DoIpipe: cannot convert (%m)\n");
      return -1;
    }
  }
  return 0;
}

int ipipeToBuffer(ImagePipe& pipe, StillMemRequest* request, uint8_t* destination, uint32_t destination_phys) {
  if (DoIpipe(pipe, request, destination_phys) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Ipipe processing failed\n");
    return -1;
  }
  LOG_LINE(MOD, kLogLevelInfo, "Copy from IPIPE to %p\n", static_cast<void*>(destination));
  // Contiguous memory already holds the picture: the pipe wrote it there.
  if (destination_phys != 0) return 0;
  // Never copy more than output buffer 0 holds.
  const DeviceMapping& out = pipe.buffers[0];
  if (!out.is_mapped() || out.size() < request->size) {
    LOG_LINE(MOD, kLogLevelError, "Ipipe processing failed\n");
    return -1;
  }
  std::memcpy(destination, out.get(), request->size);
  return 0;
}

void* getIpipeBuffer(const ImagePipe& pipe, int i) {
  return i >= 0 && i < kIpipeMaxBuffers ? pipe.buffers[static_cast<size_t>(i)].get() : nullptr;
}

int setGammaCurve(ImagePipe& pipe, float x) {
  LOG_LINE(MOD, kLogLevelInfo, "Set gamma curve to %0.2f\n", static_cast<double>(x));
  IpipeGamma gamma{};
  ipipeFillGamma(&gamma, static_cast<double>(x), false);
  gamma.header[4] = 3;
  return xioctl(pipe.fd.get(), IPIPE_GAMMA_SET, &gamma) < 0 ? -1 : 0;
}

int setGammaPreset(ImagePipe& pipe, int i) {
  if (i != 0 && i != 1) return -1;
  IpipeGamma preset = ipipeGammaPreset(i);
  int r = xioctl(pipe.fd.get(), IPIPE_GAMMA_SET, &preset);
  if (static_cast<int16_t>(r) < 0) {
    LOG_LINE(MOD, kLogLevelError, "Error in %s\n", "IPIPE_GAMMA_SET");
    return -1;
  }
  return 0;
}

void closeIpipe(ImagePipe& pipe) {
  for (DeviceMapping& b : pipe.buffers) b.unmap();
  pipe.output_phys = 0;
  pipe.fd.close();
}
