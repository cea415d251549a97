// Fixed file-system paths of the camera (/var/www/..., /etc/..., /proc/net/route).
//
// On the camera this is the identity. The sim back-end prefixes the simulation root named by the
// environment variable ORVA_ROOT, so a simulated camera keeps its files in its own folder.
#pragma once

#include <string>
#include <string_view>

// Resolves an absolute fixed path; a relative path, or one already inside the root, is returned as is.
std::string platform_path(std::string_view fixed_path);
