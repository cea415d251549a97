// The NDVI flow: frame pair, index map and mosaic, published figures, banner, legend and JPEG.
#include "capture/ndvi.h"

#include <cstdint>

#include "capture/capture_device.h"
#include "capture/ir_filter.h"
#include "capture/render/ndvi_render.h"
#include "capture/run.h"

int captureNdvi(SnapwrightRun& run) {
  if (run.sysinfo_local == nullptr || run.sysinfo_local->sensor_mode != 1) return -1;
  auto fail = [&] {
    releaseStillBuffer(run.video, &run.request);
    return -1;
  };
  if (captureNdviPair(run) < 0) return fail();

  // Frame 1 (filter out) is in the second buffer, frame 2 (filter in) in the raw buffer, which
  // receives the mosaic; the image pipe turns that into the picture.
  NdviStats stats;
  if (computeNdvi(reinterpret_cast<const uint16_t*>(run.second.get()), reinterpret_cast<uint16_t*>(run.raw.get()),
                  run.request.width, run.request.height, &stats) < 0)
    return fail();
  const double vegetation = stats.vegetationPercent();
  run.sysinfo_local->vegetation_percent = vegetation;
  run.sysinfo_local->ndvi_average = stats.ndviAverage();
  // The mosaic is already in the request's user buffer, so it goes to the kernel buffer with no move.
  if (pushFrameToIpipe(run.video, run.pipe, &run.request, run.raw.get(), run.raw.get(), run.picture.data(),
                       run.picture.phys()) < 0)
    return fail();
  releaseStillBuffer(run.video, &run.request);
  // The legend shows the share this run measured, not whatever the shared record holds by now.
  return finishPicture(run, vegetation);
}
