// Device configuration entry point. The get/set/control messages come with the device
// configuration work; until then no message is answered and no configuration period is opened,
// so the link never stays busy on one.
#include "link/SN_config.h"

#include "link/sornet_state.h"

uint16_t sornet_device_config(sornet_link&, std::span<const uint8_t>) { return kDispatchNothing; }
