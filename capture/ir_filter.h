// Infrared-cut filter on the lens driver, and the NDVI frame pair taken in its two states.
#pragma once

#include <cstdint>

class SnapwrightRun;

inline constexpr const char* kLensDevice = "/dev/an41908a";

// Moves the filter to state 0 or 1; 0 when the lens device could be opened (the driver's answer to
// the request itself is not looked at), -1 otherwise. The device is open only for the switch.
int switchIrFilter(uint8_t state);

// Takes frame 1 (filter state 0) into the run's second buffer and frame 2 (state 1) into its
// picture, with the exposure settled, released and then held. 0, or -1.
int captureNdviPair(SnapwrightRun& run);
