// What the simulated sensor looks at: a built-in synthetic landscape or an image file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace simhw {

// Relative sensitivity of the mosaic sites to visible light and to near infrared (the blue filter
// passes the least of it); the sensor's own white-balance gains (0x100 = 1.0) of a freshly set-up
// camera roughly even out the visible part.
constexpr float kSiteSensitivity[3] = {0.62f, 1.0f, 0.73f};  // R, G, B
constexpr float kSiteNirSensitivity[3] = {0.9f, 0.75f, 0.35f};

// Mosaic colour of a site: the sensor's blue-green / green-red layout. 0 R, 1 G, 2 B.
constexpr int site_channel(uint32_t x, uint32_t y) {
  return (y & 1) == 0 ? ((x & 1) == 0 ? 2 : 1) : ((x & 1) == 0 ? 1 : 0);
}

// Light reaching each site at the reference exposure, in 12-bit sample units: the visible part and
// the near-infrared part (which only passes while the infrared-cut filter is out).
struct Scene {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> vis;
  std::vector<uint16_t> nir;
  // Every kStatStep-th site in both directions, for the sensor's brightness measurement.
  static constexpr uint32_t kStatStep = 8;
  std::vector<uint16_t> stat_vis;
  std::vector<uint16_t> stat_nir;
  std::vector<uint8_t> stat_channel;
};

// The scene at that mosaic size, built once per size: the image named by ORVA_SCENE (JPEG or binary
// PPM) when set and readable, else the built-in landscape.
std::shared_ptr<const Scene> scene_for(uint32_t width, uint32_t height);

// The built-in landscape, for tests and benchmarks that must not depend on the environment.
std::shared_ptr<const Scene> synthetic_scene(uint32_t width, uint32_t height);

}  // namespace simhw
