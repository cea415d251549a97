// JPEG writer: the picture is encoded by the Codec Engine's "jpegenc" and written after the EXIF
// segment. The encoder keeps the shape of a stand-alone command (argument vector, usage text).
#pragma once

#include <cstdint>
#include <cstdio>

#include "capture/render/still_picture.h"
#include "common/sysinfo.h"
#include "platform/owned.h"

inline constexpr int kJpegQualityCeiling = 97;
inline constexpr const char* kJpegencProgram = "/opt/zire/jpegenc";

// What the writer takes from the run besides its argument vector. The NDVI flag of the EXIF
// segment comes from the vector (entry 10).
struct JpegRun {
  // The run's open capture device: buffers above the contiguous allocator's limit are its memory.
  // Without it such buffers are refused.
  const DeviceFd* video = nullptr;
  const sysinfo_t* sysinfo = nullptr;
  const sysinfo_local_t* sysinfo_local = nullptr;
  int32_t image_settings_index = 0;
  // Bytes from the image's start that are contiguous memory the codec can read by itself (a driver
  // block holding the picture): when they cover its input, the image is encoded in place instead of
  // being copied into an input block of the writer's own. 0 for ordinary memory.
  size_t in_place_bytes = 0;
};

// Encodes image (width x height UYVY) into output_path. 0 when the whole picture is under that
// name; -1 after logging why, with nothing new under the name.
int saveJpeg(const JpegRun& run, uint32_t width, uint32_t height, int32_t quality, const char* output_path,
             const char* n_text, const char* v_text, double latitude, double longitude, int ndvi_flag,
             const uint8_t* image);

// saveJpeg on the run's picture: its size and pixels, and a picture in a driver block, which the
// codec reads by itself, is encoded where it is.
int saveJpeg(JpegRun run, const StillPicture& picture, int32_t quality, const char* output_path, const char* n_text,
             const char* v_text, double latitude, double longitude, int ndvi_flag);

// The encoder entry: Codec Engine runtime and trace set-up, then smain; smain's result.
int jpegenc_main(const JpegRun& run, int argc, char** argv, const uint8_t* image);
// 0 when the picture was written whole, -1 on a failure (printed and logged); a bad argument count
// prints the usage text and gives kJpegUsageStatus, the status a stand-alone encoder ends with.
int smain(const JpegRun& run, int argc, char** argv, const uint8_t* image);
inline constexpr int kJpegUsageStatus = 1;

// Which way a buffer of this many bytes is obtained: the contiguous allocator up to its limit,
// the capture driver's memory above it.
bool jpegUsesContigAllocator(uint32_t size);
int32_t jpegClampQuality(int32_t quality);
