// Sensor model: registers, the automatic exposure loop and rendering of the Bayer mosaic.
//
// Fault switches (values reported by the status control, the loop itself runs on):
//   sensor.brightness=N   report brightness N
//   sensor.exposure=N     report exposure N
//   sensor.gain=N         report gain N
#include "drivers/capture/sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "drivers/capture/scene.h"
#include "drivers/faults.h"
#include "drivers/hardware_time.h"
#include "drivers/lens/lens.h"

namespace simhw {
namespace {

// A switch with an empty value counts as unset, so the real reading is reported; text that does
// not start with a number becomes 0 through atoi.
std::optional<int> pinned(const char* name) {
  auto v = sim::fault_value(name);
  if (!v || v->empty()) return std::nullopt;
  return std::atoi(v->c_str());
}

// Joins the low four bits of the first register with the whole of the next: 0x01 and 0x00 give
// 0x100, a gain of 1.0.
int wb_reg(const uint8_t* regs, uint16_t hi) { return (regs[hi] & 0x0F) << 8 | regs[hi + 1]; }

}  // namespace

Sensor::Sensor() { reset(); }

// Clearing all registers first also zeroes 0x3503, so both automatic exposure and automatic gain
// are on afterwards. Exposure 1200 is stored as 0x00, 0x04, 0xB0. The frame size remembered from
// the last render is kept.
void Sensor::reset() {
  std::lock_guard<std::mutex> g(lock_);
  std::memset(regs_, 0, sizeof regs_);
  for (uint16_t r : {0x3400, 0x3402, 0x3404}) regs_[r] = 0x01;  // gains 1.0
  set_exposure_locked(1200);
  regs_[0x350B] = 64;
  regs_[0x5001] = 0x83;
}

uint8_t Sensor::read_reg(uint16_t reg) {
  std::lock_guard<std::mutex> g(lock_);
  return regs_[reg];
}

// Any 16-bit address is inside the 65536-entry array, so no range check is needed. The value is
// only stored; it takes effect at the next status read or render.
void Sensor::write_reg(uint16_t reg, uint8_t value) {
  std::lock_guard<std::mutex> g(lock_);
  regs_[reg] = value;
}

int Sensor::exposure() {
  std::lock_guard<std::mutex> g(lock_);
  return exposure_locked();
}

int Sensor::gain() {
  std::lock_guard<std::mutex> g(lock_);
  return gain_locked();
}

int Sensor::exposure_locked() const {
  return (regs_[0x3500] & 0x0F) << 16 | regs_[0x3501] << 8 | regs_[0x3502];
}

int Sensor::gain_locked() const { return regs_[0x350B]; }

// Keeps the low 20 bits, which is exactly the range up to kMaxExposure. The caller holds lock_,
// since the three bytes must change together.
void Sensor::set_exposure_locked(int e) {
  regs_[0x3500] = static_cast<uint8_t>((e >> 16) & 0x0F);
  regs_[0x3501] = static_cast<uint8_t>((e >> 8) & 0xFF);
  regs_[0x3502] = static_cast<uint8_t>(e & 0xFF);
}

// At power-up, 1200 x 64 / 16 / 2700 is 1.778, so each channel gets 116508, and a light value of
// 1000 becomes a sample of 1777. Long exposure with high gains pushes the multiplier past 32 bits,
// hence uint64_t.
void Sensor::channel_scale_locked(int exposure, int gain, uint64_t scale[3]) const {
  // Analogue gain has a floor of 1.0, like any sensor's.
  double light = static_cast<double>(exposure) * std::max(gain, 16) / 16.0 / kReferenceExposure;
  const int wb[3] = {wb_reg(regs_, 0x3400), wb_reg(regs_, 0x3402), wb_reg(regs_, 0x3404)};
  for (int c = 0; c < 3; ++c) scale[c] = static_cast<uint64_t>(std::llround(light * wb[c] / 256.0 * 65536.0));
}

// Estimates from the scene's sparse sample sites what render would produce, with the same clipping
// at 4095 per site, so overexposed areas count as they would in the frame. A mean sample of 1120
// gives 70; the highest result is 255.
int Sensor::brightness_locked(int exposure, int gain, uint32_t width, uint32_t height) {
  auto s = scene_for(width, height);
  uint64_t scale[3];
  channel_scale_locked(exposure, gain, scale);
  bool nir = ircut_state() == 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < s->stat_vis.size(); ++i) {
    uint64_t light = s->stat_vis[i] + (nir ? s->stat_nir[i] : 0u);
    sum += std::min<uint64_t>(4095, light * scale[s->stat_channel[i]] >> 16);
  }
  return s->stat_vis.empty() ? 0 : static_cast<int>(sum / s->stat_vis.size() / 16);
}

// The lock is held for the whole step, so a register write cannot fall between reading the old
// exposure and gain and storing the new ones. Brightness is measured at the size of the last
// rendered frame.
SensorStatus Sensor::status() {
  const HardwareTime hardware;
  std::lock_guard<std::mutex> g(lock_);
  int e = exposure_locked(), gn = gain_locked();
  int b = brightness_locked(e, gn, last_width_, last_height_);
  bool auto_exposure = (regs_[0x3503] & 0x01) == 0;
  bool auto_gain = (regs_[0x3503] & 0x02) == 0;
  // Hold anywhere inside the settling window (64..76), so a settled loop stays put; outside it
  // move by a damped step (at most x2 or /2 per read), exposure first, then gain.
  if (std::abs(b - kBrightnessTarget) > 6 && (auto_exposure || auto_gain)) {
    // At brightness 140 the ratio is 0.5 to the power 0.85, about 0.555. A black picture counts as
    // 1, which avoids dividing by zero and ends at the limit of 2.0.
    double ratio = std::clamp(std::pow(static_cast<double>(kBrightnessTarget) / std::max(b, 1), 0.85), 0.5, 2.0);
    double want = static_cast<double>(std::max(e, kMinExposure)) * std::max(gn, 16) * ratio;  // exposure x gain
    int new_gain = gn, new_exp = e;
    if (auto_exposure) {
      int g16 = std::max(gn, 16);
      // When the picture is too bright, raised gain is taken back before exposure. With exposure
      // 3000, gain 32 and ratio 0.555, gain drops to 18 and exposure only to 2959.
      if (auto_gain && ratio < 1.0 && gn > 16) g16 = std::max(16, static_cast<int>(std::lround(g16 * ratio)));
      new_exp = static_cast<int>(std::clamp(std::lround(want / g16), static_cast<long>(kMinExposure),
                                            static_cast<long>(kMaxExposure)));
      new_gain = auto_gain ? g16 : gn;
      // Gain rises only once exposure has reached its maximum and the picture is still too dark.
      if (auto_gain && new_exp == kMaxExposure && ratio > 1.0)
        new_gain = static_cast<int>(std::clamp(std::lround(want / kMaxExposure), 16L, 255L));
    } else {
      // Exposure is manual here, so gain must be automatic and carries the whole correction. The
      // upper limit of 255 is what the 8-bit register holds.
      new_gain = static_cast<int>(std::clamp(std::lround(want / std::max(e, kMinExposure)), 16L, 255L));
    }
    set_exposure_locked(new_exp);
    regs_[0x350B] = static_cast<uint8_t>(new_gain);
    e = new_exp;
    gn = new_gain;
    // Measured again so that the reported brightness belongs to the exposure and gain just stored.
    b = brightness_locked(e, gn, last_width_, last_height_);
  }
  SensorStatus st{};
  st.exposure = pinned("sensor.exposure").value_or(e);
  st.gain = pinned("sensor.gain").value_or(gn);
  st.brightness = pinned("sensor.brightness").value_or(b);
  return st;
}

void Sensor::render(uint16_t* out, uint32_t width, uint32_t height) {
  const HardwareTime hardware;
  auto s = scene_for(width, height);
  uint64_t scale[3];
  bool nir;
  {
    // Multipliers and filter position are taken once, so the whole frame uses one setting, and
    // registers stay accessible while the pixels are computed.
    std::lock_guard<std::mutex> g(lock_);
    last_width_ = width;
    last_height_ = height;
    channel_scale_locked(exposure_locked(), gain_locked(), scale);
    nir = ircut_state() == 0;
  }
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* vis = &s->vis[static_cast<size_t>(y) * width];
    const uint16_t* ir = &s->nir[static_cast<size_t>(y) * width];
    uint16_t* o = out + static_cast<size_t>(y) * width;
    // Blue-green lines and green-red lines: the two multipliers of the line alternate.
    uint64_t k0 = scale[site_channel(0, y)], k1 = scale[site_channel(1, y)];
    if (nir) {
      for (uint32_t x = 0; x + 1 < width; x += 2) {
        o[x] = static_cast<uint16_t>(std::min<uint64_t>(4095, (uint64_t{vis[x]} + ir[x]) * k0 >> 16));
        o[x + 1] = static_cast<uint16_t>(std::min<uint64_t>(4095, (uint64_t{vis[x + 1]} + ir[x + 1]) * k1 >> 16));
      }
    } else {
      for (uint32_t x = 0; x + 1 < width; x += 2) {
        o[x] = static_cast<uint16_t>(std::min<uint64_t>(4095, uint64_t{vis[x]} * k0 >> 16));
        o[x + 1] = static_cast<uint16_t>(std::min<uint64_t>(4095, uint64_t{vis[x + 1]} * k1 >> 16));
      }
    }
    // The pair loops stop before an unpaired last column. Its index is even, so it takes k0.
    if (width % 2 != 0) {
      uint32_t x = width - 1;
      o[x] = static_cast<uint16_t>(std::min<uint64_t>(4095, (uint64_t{vis[x]} + (nir ? ir[x] : 0u)) * k0 >> 16));
    }
  }
}

// Built on first use and shared by all callers, so register writes, status reads and captures act
// on the same state.
Sensor& sensor() {
  static Sensor s;
  return s;
}

}  // namespace simhw
