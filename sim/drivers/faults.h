// Fault switches of the simulated camera, so that every failure path can be driven from outside.
//
// Switches come from the environment variable ORVA_FAULTS and from the file "sim/faults" under
// ORVA_ROOT (read at each query, so a running daemon can be switched), entries separated by commas
// or newlines:
//   name          always active
//   name*N        active for the next N hits in this process, then off
//   name=value    active, with a value (e.g. "sensor.brightness=200")
// Names are "<driver>.<what>", e.g. "video0.open", "video0.VIDIOC_STREAMON", "ipipe.absent".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// True when the switch is active; counts one hit against "name*N".
bool fault_hit(std::string_view name);
// The value of "name=value" when the switch is present; counts one hit against "name*N".
std::optional<std::string> fault_value(std::string_view name);

}  // namespace sim
