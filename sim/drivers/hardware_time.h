// CPU time the simulated hardware spends inside the process that drives it.
//
// The sensor, its readout and the image pipe are hardware on the camera; here they run as code in
// the camera program's own process and are charged to its CPU time. Each of their operations runs
// under a HardwareTime span; at exit the process appends "PID NANOSECONDS" to the file named by
// ORVA_SIM_CPU_LOG (when set), so a benchmark can tell the camera's own CPU time from the stand-ins'.
#pragma once

#include <cstdint>
#include <ctime>

namespace simhw {

// Counts this thread's CPU time from construction to destruction; spans inside spans count once.
class HardwareTime {
 public:
  HardwareTime();
  ~HardwareTime();
  HardwareTime(const HardwareTime&) = delete;
  HardwareTime& operator=(const HardwareTime&) = delete;

 private:
  timespec start_{};
  bool outer_ = false;
};

// Nanoseconds counted so far in this process.
uint64_t hardware_ns();

}  // namespace simhw
