// Vegetation index (NDVI) of a raw frame pair per 2 x 2 cell, its false-colour mosaic and legend.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "capture/render/still_picture.h"
#include "capture/render/text_render.h"

// Map values: a byte v stands for NDVI v / 128 - 1. Vegetation is the band 154..230 (0.2 to 0.8).
inline constexpr uint8_t kNdviVegetationLow = 154;
inline constexpr uint8_t kNdviVegetationHigh = 230;
inline constexpr uint32_t kNdviLegendRows = 40;

// Value of one cell from its sample P in filter state 0 (visible + near infrared) and Q in state 1
// (visible only): ((D - Q) / P + 1) x 128 with D = P - Q (0 when Q > P), truncated, limited to
// 0..255, and 0 when P is 0. For P >= Q that is 256 (P - Q) / P. The target has no floating-point
// unit and no divide instruction, and this runs 1.26 million times per picture, so it is a multiply
// by a reciprocal: with m = ceil(2^32 / P), (256 n x m) >> 32 is exactly 256 n / P truncated for
// every n <= P < 4096 (the error, below 256 n / 2^32, stays under the 1 / P a quotient that is not
// whole lies below the next whole number). That is one 32 x 32 -> 64-bit multiply and a table of the
// sensor's 12-bit range, 16 KiB, small enough to stay in the camera's data cache. Larger samples,
// which the sensor does not give, are divided.
inline constexpr uint32_t kNdviReciprocals = 4096;
// kNdviReciprocals entries: entry 0 is 0, entry 1 is 2^32 - 1 (n = 1 then gives 255, the limit).
const uint32_t* ndviReciprocals();
inline uint8_t ndviCellValue(uint16_t p, uint16_t q, const uint32_t* reciprocals) {
  const uint32_t n = uint32_t{p} - std::min(p, q);
  const uint32_t v = p < kNdviReciprocals ? static_cast<uint32_t>((uint64_t{n} * reciprocals[p]) >> 24)
                                          : (n << 8) / p;
  return static_cast<uint8_t>(v - (v >> 8));  // 256 (Q = 0) is limited to 255
}
inline uint8_t ndviCellValue(uint16_t p, uint16_t q) { return ndviCellValue(p, q, ndviReciprocals()); }

constexpr bool ndviIsVegetation(uint8_t v) { return v >= kNdviVegetationLow && v <= kNdviVegetationHigh; }

// The false-colour palette, indexed by map value: 12-bit sample values, each a multiple of 16
// (entry / 16 is the 8-bit component). Smooth monotone curves through the fixed rows.
struct NdviPalette {
  std::array<uint16_t, 256> red;
  std::array<uint16_t, 256> green;
  std::array<uint16_t, 256> blue;
};
const NdviPalette& ndviPalette();

// Totals of one map; the published figures are derived in double precision, divisions in the
// order the readers of the shared record expect.
struct NdviStats {
  uint32_t cell_columns = 0;
  uint32_t cell_rows = 0;
  uint64_t vegetation_cells = 0;
  uint64_t value_sum = 0;

  double vegetationPercent() const {
    return static_cast<double>(vegetation_cells) / cell_columns / cell_rows * 100.0;
  }
  double ndviAverage() const { return (static_cast<double>(value_sum) / cell_columns / cell_rows - 128.0) / 128.0; }
};

// Cells of a width x height frame: (width / 2) x (height / 2).
constexpr size_t ndviMapSize(uint32_t width, uint32_t height) { return size_t{width / 2} * (height / 2); }

// Builds the map (ndviMapSize bytes) from the two frames (width x height samples each). Cell (i, j)
// samples row 2i + 2, column 2j + 2, the blue site of the next cell; the last cell row and column,
// whose position lies outside the frame, take the same-colour site two samples back (row 2i,
// column 2j), so no cell mixes colours and nothing is read outside the frames.
// Returns the totals; width and height must be at least 2.
NdviStats buildNdviMap(const uint16_t* frame1, const uint16_t* frame2, uint32_t width, uint32_t height,
                       uint8_t* map);

// Paints the map back into a width x height mosaic through the palette. Neighbour cells beyond the
// last map row or column are taken as the last one.
void paintNdviMosaic(const uint8_t* map, uint32_t width, uint32_t height, uint16_t* mosaic);

// Map, statistics and mosaic: frame2 receives the false-colour mosaic, the same as buildNdviMap and
// then paintNdviMosaic into frame2 give, in one pass: each pair of mosaic rows is painted as soon as
// the map row below it exists, while the frame rows it overwrites have been read. 0, or -1 (logged)
// when the map cannot be allocated or the frame is smaller than one cell.
int computeNdvi(const uint16_t* frame1, uint16_t* frame2, uint32_t width, uint32_t height, NdviStats* stats);

// Adds kNdviLegendRows rows below a UYVY picture (StillPicture::growBelow): the palette from NDVI
// -1 (left) to +1 (right), with "-1.0", "NDVI: N %" and "+1.0". 0, or -1 with the picture as it was.
int drawNdviLegend(StillPicture& picture, double vegetation_percent);
// The same on a malloc'd width x height picture passed by pointer, which may be replaced.
int drawNdviLegend(uint8_t** picture, uint32_t width, uint32_t height, double vegetation_percent);
