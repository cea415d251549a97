// Fixed paths on the camera are the real ones.
#include "platform/paths.h"

std::string platform_path(std::string_view fixed_path) { return std::string(fixed_path); }
