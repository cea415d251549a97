// Position of the infrared-cut filter, set by the lens driver and seen by the sensor.
#pragma once

namespace simhw {

// 1: filter in the light path (visible light only); 0: filter out (near infrared reaches the sensor).
// The filter stays where it was left, also between runs of a simulated camera.
int ircut_state();
void set_ircut_state(int state);

}  // namespace simhw
