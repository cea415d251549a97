// orva-scene: what the simulated sensor looks at, and its ground truth. Inside a simulated camera it
// also leaves the scene built in the camera's scene folder, so the first picture does not build it.
#include <cstdio>
#include <cstring>

#include "drivers/capture/scene.h"
#include "platform/dm355_capture.h"

int main(int argc, char** argv) {
  const bool only_share = argc > 1 && std::strcmp(argv[1], "--vegetation-percent") == 0;
  if (argc > 1 && !only_share) {
    std::fprintf(stderr, "usage: orva-scene [--vegetation-percent]\n");
    return 2;
  }
  auto scene = simhw::scene_for(DM355_STILL_WIDTH, DM355_STILL_HEIGHT);
  const simhw::SceneTruth& t = scene->truth;
  if (only_share) {
    std::printf("%.3f\n", t.vegetationPercent());
    return 0;
  }
  uint64_t all = 0;
  for (uint64_t n : t.sites) all += n;
  std::printf("scene %ux%u, vegetation %.1f %% of the sites\n", scene->width, scene->height, t.vegetationPercent());
  std::printf("%-10s %7s %6s\n", "region", "share", "NDVI");
  for (int i = 0; i < simhw::kRegionCount; ++i) {
    if (t.sites[i] == 0) continue;
    const auto r = static_cast<simhw::Region>(i);
    std::printf("%-10s %6.1f%% %+6.2f%s\n", simhw::region_name(r), 100.0 * static_cast<double>(t.sites[i]) / all,
                t.regionNdvi(r), simhw::region_is_vegetation(r) ? "  vegetation" : "");
  }
  return 0;
}
