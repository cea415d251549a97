// Image sensor controls over VIDIOC_S_CTRL on the capture-device handle; no logging here.
#include "capture/sensor.h"

#include <linux/videodev2.h>

#include "capture/capture_device.h"

int sensorWriteReg(const DeviceFd& video, uint16_t reg, uint16_t value) {
  SensorRegWrite w{reg, value};
  v4l2_control ctrl{};
  ctrl.id = SENSOR_CID_WRITE_REG;
  ctrl.value = static_cast<int32_t>(dm355_user_addr(&w));
  return xioctl(video.get(), VIDIOC_S_CTRL, &ctrl);
}

int sensorReadReg(const DeviceFd& video, uint16_t reg) {
  v4l2_control ctrl{};
  ctrl.id = SENSOR_CID_READ_REG;
  ctrl.value = reg;
  int r = xioctl(video.get(), VIDIOC_S_CTRL, &ctrl);
  return r < 0 ? -1 : r;
}

int sensorGetStatus(const DeviceFd& video, int32_t* exposure, int32_t* gain, int32_t* brightness) {
  SensorStatus st{};
  v4l2_control ctrl{};
  ctrl.id = SENSOR_CID_STATUS;
  ctrl.value = static_cast<int32_t>(dm355_user_addr(&st));
  int r = xioctl(video.get(), VIDIOC_S_CTRL, &ctrl);
  if (r < 0) return -1;
  if (exposure != nullptr) *exposure = st.exposure;
  if (gain != nullptr) *gain = st.gain;
  if (brightness != nullptr) *brightness = st.brightness;
  return r;
}

int sensorSetWbGains(const DeviceFd& video, uint16_t r, uint16_t g, uint16_t b) {
  sensorWriteReg(video, 0x3400, (r >> 8) & 0xF);
  sensorWriteReg(video, 0x3401, r & 0xFF);
  sensorWriteReg(video, 0x3402, (g >> 8) & 0xF);
  sensorWriteReg(video, 0x3403, g & 0xFF);
  sensorWriteReg(video, 0x3404, (b >> 8) & 0xF);
  sensorWriteReg(video, 0x3405, b & 0xFF);
  return 0;
}

static uint16_t readGain(const DeviceFd& video, uint16_t high, uint16_t low) {
  int h = sensorReadReg(video, high);
  int l = sensorReadReg(video, low);
  // A failed read (-1) is combined like any other value.
  return static_cast<uint16_t>(static_cast<unsigned>(h) << 8 | static_cast<unsigned>(l));
}

int sensorGetWbGains(const DeviceFd& video, uint16_t* red, uint16_t* green, uint16_t* blue) {
  if (red != nullptr) *red = readGain(video, 0x3400, 0x3401);
  if (green != nullptr) *green = readGain(video, 0x3402, 0x3403);
  if (blue != nullptr) *blue = readGain(video, 0x3404, 0x3405);
  return 0;
}

int sensorSetExposure(const DeviceFd& video, uint32_t e, int32_t gain) {
  sensorWriteReg(video, 0x3500, (e >> 16) & 0xF);
  sensorWriteReg(video, 0x3501, (e >> 8) & 0xFF);
  sensorWriteReg(video, 0x3502, e & 0xFF);
  sensorWriteReg(video, 0x350B, static_cast<uint16_t>(gain & 0xFF));
  return 0;
}

int sensorManualMode(const DeviceFd& video) {
  int v = sensorReadReg(video, 0x3503);
  sensorWriteReg(video, 0x3503, static_cast<uint16_t>((v | 0x03) & 0xFF));
  v = sensorReadReg(video, 0x5001);
  sensorWriteReg(video, 0x5001, static_cast<uint16_t>(v & ~1 & 0xFF));
  return 0;
}
