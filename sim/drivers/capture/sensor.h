// The simulated 5-megapixel sensor: registers, automatic exposure, and the raw mosaic it produces.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/dm355_capture.h"

namespace simhw {

// Registers as the program uses them (see the capture driver): white-balance gains 0x3400..0x3405
// (12 bits, 0x100 = 1.0), exposure 0x3500..0x3502 (20 bits, in 1/16 line), gain 0x350B (16 = 1.0),
// 0x3503 bits 0 and 1 (manual exposure, manual gain: the automatic loop leaves that value alone).
class Sensor {
 public:
  // Exposure x gain that gives the scene's reference light level.
  static constexpr double kReferenceExposure = 2700.0;
  static constexpr int kBrightnessTarget = 70;
  static constexpr int kMinExposure = 16;
  static constexpr int kMaxExposure = 0xFFFFF;

  Sensor();

  uint8_t read_reg(uint16_t reg);
  void write_reg(uint16_t reg, uint8_t value);

  // One status read: the automatic loop takes a step toward the brightness target, then reports.
  SensorStatus status();

  // Renders one frame (width x height 16-bit samples, 12 significant bits) of the current scene
  // with the current registers and filter position.
  void render(uint16_t* out, uint32_t width, uint32_t height);

  // Power-up register values.
  void reset();

  int exposure();
  int gain();

 private:
  int exposure_locked() const;
  int gain_locked() const;
  void set_exposure_locked(int e);
  // Mean of the frame's samples / 16, as the sensor's statistics block measures it.
  int brightness_locked(int exposure, int gain, uint32_t width, uint32_t height);
  // Per mosaic channel (R, G, B) multiplier in 1/65536 applied to the scene's light.
  void channel_scale_locked(int exposure, int gain, uint64_t scale[3]) const;

  std::mutex lock_;
  uint8_t regs_[65536];
  uint32_t last_width_ = DM355_STILL_WIDTH;
  uint32_t last_height_ = DM355_STILL_HEIGHT;
};

Sensor& sensor();

}  // namespace simhw
