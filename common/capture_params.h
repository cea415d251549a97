// The capture-parameter segment: kept by another process of the camera, attached by snapwright,
// created on the simulated camera by orva-capparam. Only image_settings_index is interpreted here;
// the rest belongs to the process that keeps the segment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr key_t kCaptureParamKey = static_cast<key_t>(0xA1B2C3D4u);
inline constexpr size_t kCaptureParamSize = 1408;

struct capture_params_t {
  uint8_t opaque_0[12];
  int32_t image_settings_index;
  uint8_t opaque_1[1392];
};
static_assert(offsetof(capture_params_t, image_settings_index) == 12);
static_assert(sizeof(capture_params_t) == kCaptureParamSize);
