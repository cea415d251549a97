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

  // Frame 1 (filter out) is in the second buffer, frame 2 (filter in) in the picture, which receives
  // the mosaic and then, through the image pipe, the picture itself.
  NdviStats stats;
  if (computeNdvi(reinterpret_cast<const uint16_t*>(run.second.get()), reinterpret_cast<uint16_t*>(run.pictureData()),
                  run.request.width, run.request.height, &stats) < 0)
    return fail();
  const double vegetation = stats.vegetationPercent();
  run.sysinfo_local->vegetation_percent = vegetation;
  run.sysinfo_local->ndvi_average = stats.ndviAverage();
  // The mosaic goes to the kernel buffer straight from the picture, the request's user buffer for this
  // one copy: moving it through the raw buffer first would copy 10 MB more and touch 10 MB of fresh pages.
  const uint32_t raw_user = run.request.user_buf;
  run.request.user_buf = dm355_user_addr(run.pictureData());
  const int pushed =
      pushFrameToIpipe(run.video, run.pipe, &run.request, run.pictureData(), run.pictureData(), run.pictureData());
  run.request.user_buf = raw_user;
  if (pushed < 0) return fail();
  releaseStillBuffer(run.video, &run.request);
  // The legend shows the share this run measured, not whatever the shared record holds by now.
  finishPicture(run, vegetation);
  return 0;
}
