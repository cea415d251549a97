// Image sensor controls: register access and exposure status through the capture driver's controls.
#pragma once

#include <cstdint>

int sensorWriteReg(uint16_t reg, uint16_t value);
int sensorReadReg(uint16_t reg);
int sensorGetStatus(int32_t* exposure, int32_t* gain, int32_t* brightness);
int sensorSetWbGains(uint16_t red, uint16_t green, uint16_t blue);
int sensorGetWbGains(uint16_t* red, uint16_t* green, uint16_t* blue);
int sensorSetExposure(uint32_t exposure, int32_t gain);
int sensorManualMode();
