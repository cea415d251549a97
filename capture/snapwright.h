// snapwright: one still picture per run. The process-wide state of a run and the driver's steps.
#pragma once

#include <cstdint>
#include <string>

#include "common/sysinfo.h"
#include "platform/dm355_capture.h"

inline constexpr int kCaptureParamKey = static_cast<int>(0xA1B2C3D4u);
inline constexpr size_t kCaptureParamSize = 1408;
inline constexpr size_t kImageSettingsIndexOffset = 12;  // int32 in the capture-parameter segment
inline constexpr int kBannerSize = 24;

// Options of the command line (texts are owned copies of the arguments).
extern int32_t g_quality;
extern std::string g_output_path;
extern std::string g_n_text;
extern std::string g_v_text;
extern std::string g_banner_text;
extern std::string g_banner_position;
extern uint8_t g_ndvi_flag;

extern StillMemRequest g_capture_request;
extern uint8_t* g_raw_buffer;
extern uint8_t* actual_yuv_buffer;
extern uint8_t* g_second_buffer;
extern sysinfo_t* g_sysinfo;
extern sysinfo_local_t* g_sysinfo_local;
extern uint8_t* g_capture_params;  // attached capture-parameter segment, or nullptr

int parseOptions(int argc, char** argv);
int initCapture();
int captureWithRetry();
// Milliseconds since the first call (which returns 0 and fixes the origin).
int32_t getElapsedMs();
// image_settings_index of the capture-parameter segment; 0 while it is not attached.
int32_t captureImageSettingsIndex();

// The entry routine of one run; its result is the exit status (0, or -1 for 255).
int snapwright_main(int argc, char** argv);
