// Device configuration over the link (settings by number): the dispatcher's entry point.
#pragma once

#include <cstdint>

// Handles the configuration message just received (short frame, or full frame of type 15 to 19):
// 1 when a reply was queued, 0xFFFF when the message is not answered.
uint16_t sornet_device_config();
