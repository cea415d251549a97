// The image pipe's conversion: Bayer mosaic (12-bit samples) to UYVY, as the parameter and gamma
// records set it up. Kept apart from the device so tests and benchmarks can drive it directly.
#pragma once

#include <array>
#include <cstdint>

#include "platform/dm355_ipipe.h"

namespace simhw {

struct IpipeSetup {
  uint32_t width = 0, height = 0;  // frame
  uint32_t rows = 0;               // lines converted per pass
  uint32_t in_cols = 0;            // input window of one pass
  uint32_t out_cols = 0;           // output columns of one pass
  uint32_t out_stride = 0;         // bytes between output lines (rounded up for the DMA)
  // Colour code per (line parity, column parity): 0 G on a blue line, 1 B, 2 R, 3 G on a red line.
  int code[2][2] = {};
  std::array<std::array<uint16_t, 4096>, 4> wb;  // per colour code: sample -> balanced sample
  int matrix[3][3] = {};                          // 256 = 1.0
  std::array<std::array<uint8_t, 4096>, 3> gamma;  // per channel: 12-bit -> 8-bit
  int yuv[3][3] = {};                             // rows Y, Cb, Cr; 256 = 1.0
  int yuv_offset[3] = {};
};

// Derives the setup from the records (gamma may be null: straight 12-bit to 8-bit); false when the
// parameters describe no valid frame or mosaic.
bool ipipe_setup(const IpipeParams& params, const IpipeGamma* gamma, IpipeSetup* out);

// Converts lines [row0, row0 + rows) and columns [col0, col0 + cols) of a frame of width x height
// samples (packed lines) into UYVY at out (out_stride bytes per line, first byte = column col0).
// col0 and cols are even; neighbours beyond the frame's edges are mirrored, never read.
void ipipe_convert_rect(const IpipeSetup& s, const uint16_t* frame, uint32_t row0, uint32_t rows, uint32_t col0,
                        uint32_t cols, uint8_t* out, uint32_t out_stride);

}  // namespace simhw
