// Device configuration over the link (settings by number): the dispatcher's entry point.
#pragma once

#include <cstdint>
#include <span>

struct sornet_link;

// Handles the configuration message just received (short frame, or full frame of type 15 to 19);
// message is its body after the header, from the security code on (the dispatcher has checked
// the code). 1 when a reply was queued, 0xFFFF when the message is not answered.
uint16_t sornet_device_config(sornet_link& link, std::span<const uint8_t> message);
