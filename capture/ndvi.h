// Vegetation-index (NDVI) pictures: the flow that takes the frame pair and renders the index.
#pragma once

class SnapwrightRun;

// The NDVI flow of a run, in place of the normal flow with -i: the frame pair (capture/ir_filter.h),
// the index map and its false-colour mosaic through the image pipe, vegetation_percent and
// ndvi_average published in sysinfo_local, banner, legend, and the JPEG with the NDVI flag. 0 or -1.
int captureNdvi(SnapwrightRun& run);
