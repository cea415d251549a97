// The NDVI flow: frame pair, index map and mosaic, published figures, banner, legend and JPEG.
#include "capture/ndvi.h"

#include <cstdint>

#include "capture/capture_device.h"
#include "capture/encode/jpeg_writer.h"
#include "capture/ir_filter.h"
#include "capture/render/banner.h"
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
  if (computeNdvi(reinterpret_cast<const uint16_t*>(run.second.get()), reinterpret_cast<uint16_t*>(run.picture.get()),
                  run.request.width, run.request.height, &stats) < 0)
    return fail();
  const double vegetation = stats.vegetationPercent();
  run.sysinfo_local->vegetation_percent = vegetation;
  run.sysinfo_local->ndvi_average = stats.ndviAverage();
  if (pushFrameToIpipe(run.video, run.pipe, &run.request, run.picture.get(), run.raw.get(), run.picture.get()) < 0)
    return fail();
  releaseStillBuffer(run.video, &run.request);

  // The banner and the legend may grow the picture and move it; the run keeps what they hand back.
  uint8_t* picture = run.picture.release();
  addStillBanner(&run.request.width, &run.request.height, run.options.banner_position.c_str(),
                 run.options.banner_text.c_str(), &picture);
  // The legend shows the share this run measured, not whatever the shared record holds by now.
  if (drawNdviLegend(&picture, run.request.width, run.request.height, vegetation) == 0)
    run.request.height += kNdviLegendRows;
  run.picture.reset(picture);

  const JpegRun writer{&run.video, run.sysinfo, run.sysinfo_local, run.imageSettingsIndex()};
  const SnapwrightOptions& o = run.options;
  saveJpeg(writer, run.request.width, run.request.height, o.quality, o.output_path.c_str(), o.n_text.c_str(),
           o.v_text.c_str(), run.sysinfo->gps_latitude, run.sysinfo->gps_longitude, 1, run.picture.get());
  return 0;
}
