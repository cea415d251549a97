// CPU time the simulated hardware spends inside the process that drives it.
//
// The sensor, its readout and the image pipe are hardware on the camera; here they run as code in
// the camera program's own process and are charged to its CPU time. Each of their operations runs
// under a HardwareTime span; at exit the process appends "PID NANOSECONDS PEAK_KB" to the file named
// by ORVA_SIM_CPU_LOG (when set), so a benchmark can tell the camera's own CPU time from the
// stand-ins', and its own memory from theirs: PEAK_KB is the largest anonymous resident size (heap
// and stacks, where the camera's buffers live) noted while the stand-ins work. The scene and the
// simulated physical memory are mappings of a file and of shared memory, outside it.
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

// Notes the anonymous resident size for the report (nothing without one). Every HardwareTime span
// notes it at its end; a stand-in that works outside spans (the codec) calls this itself. The
// camera holds all its buffers while it hands work to the stand-ins. Counted as hardware time.
void note_camera_memory();
// The largest size noted so far, in kB.
long camera_memory_peak_kb();

}  // namespace simhw
