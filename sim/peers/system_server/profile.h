// The built-in camera profile of the stand-in system_server: factory settings and run-time values.
#pragma once

#include <cstdint>

#include "common/sysinfo.h"

namespace sim {

inline constexpr uint16_t kDefaultSerialNumber = 1234;

void default_settings(sysinfo_t* s);                         // the factory settings record
void default_local(sysinfo_local_t* l, uint16_t serial);     // run-time values after start-up

}  // namespace sim
