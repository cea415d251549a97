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

// What each site of the built-in landscape shows. Vegetation (forest and bushes) reflects strongly in
// near infrared, water hardly at all, soil about as much as in red, the sky little. An image scene
// has only kVegetation and kOther.
enum class Region : uint8_t { kSky, kForest, kWater, kSign, kBush, kFence, kSoil, kVegetation, kOther };
inline constexpr int kRegionCount = 9;
constexpr bool region_is_vegetation(Region r) {
  return r == Region::kForest || r == Region::kBush || r == Region::kVegetation;
}
const char* region_name(Region r);

// The ground truth the scene was built with, to judge what the camera measures from it.
struct SceneTruth {
  uint64_t sites[kRegionCount] = {};
  // The vegetation index a blue site of the region shows an ideal sensor, (N - V) / (N + V) with the
  // site's near-infrared and visible light: its sum over the region's blue sites, and their count.
  double ndvi_sum[kRegionCount] = {};
  uint64_t blue_sites[kRegionCount] = {};

  // Percent of all sites that lie in vegetation.
  double vegetationPercent() const;
  double regionNdvi(Region r) const {
    const auto i = static_cast<size_t>(r);
    return blue_sites[i] == 0 ? 0.0 : ndvi_sum[i] / static_cast<double>(blue_sites[i]);
  }
};

// Light reaching each site at the reference exposure, in 12-bit sample units: the visible part and
// the near-infrared part (which only passes while the infrared-cut filter is out).
struct Scene {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint16_t* vis = nullptr;  // width x height
  const uint16_t* nir = nullptr;  // width x height
  SceneTruth truth;
  // Every kStatStep-th site in both directions, for the sensor's brightness measurement.
  static constexpr uint32_t kStatStep = 8;
  std::vector<uint16_t> stat_vis;
  std::vector<uint16_t> stat_nir;
  std::vector<uint8_t> stat_channel;
  std::shared_ptr<const void> storage;  // owns vis and nir: memory, or a mapped cache file
};

// The scene at that mosaic size: the image named by ORVA_SCENE (JPEG or binary PPM) when set and
// readable, else the built-in landscape. Building one takes a good part of a second, which is not
// the camera's time: each is built once per source and size and kept, within the process and, in a
// simulated camera, as a file under $ORVA_ROOT/sim/scenes that later runs map.
//
// An ordinary picture has no near-infrared record, so an image scene gets one derived from its
// colours: N = 0.5 x mean(R, G, B) + 4 x max(0, G - max(R, B)) in linear light, limited to 1. Grey,
// brown and blue surfaces reflect moderately (NDVI near 0 or below) and clearly green ones strongly,
// as leaves do; a site counts as vegetation in the truth when its green excess is at least 0.02.
std::shared_ptr<const Scene> scene_for(uint32_t width, uint32_t height);

// The built-in landscape, for tests and benchmarks that must not depend on the environment.
std::shared_ptr<const Scene> synthetic_scene(uint32_t width, uint32_t height);

// Drops the scenes this process keeps, so the next call maps the scene file again (tests).
void forget_scenes();

}  // namespace simhw
