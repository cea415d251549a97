// Image sensor controls: register access and exposure status through the capture driver's controls.
#pragma once

#include <cstdint>

#include "platform/owned.h"

// Every call goes through the run's capture device, video.
int sensorWriteReg(const DeviceFd& video, uint16_t reg, uint16_t value);
int sensorReadReg(const DeviceFd& video, uint16_t reg);
int sensorGetStatus(const DeviceFd& video, int32_t* exposure, int32_t* gain, int32_t* brightness);
int sensorSetWbGains(const DeviceFd& video, uint16_t red, uint16_t green, uint16_t blue);
int sensorGetWbGains(const DeviceFd& video, uint16_t* red, uint16_t* green, uint16_t* blue);
int sensorSetExposure(const DeviceFd& video, uint32_t exposure, int32_t gain);
int sensorManualMode(const DeviceFd& video);
