// Vegetation-index (NDVI) pictures: the frame pair in both infrared-filter states and its rendering.
#pragma once

#include <cstdint>

class SnapwrightRun;

// The NDVI flow of a run, in place of the normal flow with -i. 0 or -1.
int captureNdvi(SnapwrightRun& run);
// Moves the infrared-cut filter; 0 when the lens device could be opened.
int switchIrFilter(uint8_t state);
// Takes frame 1 (filter state 0) into the run's second buffer and frame 2 (state 1) into its picture.
int captureNdviPair(SnapwrightRun& run);
int computeNdvi(uint16_t* frame1, uint16_t* frame2);
int drawNdviLegend(uint8_t** picture, uint32_t width, uint32_t height);
