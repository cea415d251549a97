// A picture's tags as exiftool reads them (-a -u -n -S -G1): "[Group] Name" -> value. An independent
// reader of the EXIF the camera writes.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace test_exif {

inline std::map<std::string, std::string> exiftool(const std::string& path) {
  std::map<std::string, std::string> tags;
  FILE* p = popen(("exiftool -a -u -n -S -G1 '" + path + "' 2>&1").c_str(), "r");
  if (p == nullptr) return tags;
  char line[2048];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t colon = s.find(": ");
    if (colon != std::string::npos) tags[s.substr(0, colon)] = s.substr(colon + 2);
  }
  pclose(p);
  return tags;
}

}  // namespace test_exif
