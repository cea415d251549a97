// A picture's tags as exiftool reads them (-a -u -n -S -G1): "[Group] Name" -> value. An independent
// reader of the EXIF the camera writes.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "tests/support/child.h"

namespace test_exif {

inline std::map<std::string, std::string> exiftool(const std::string& path) {
  std::map<std::string, std::string> tags;
  const test_support::Finished run =
      test_support::run({"exiftool", "-a", "-u", "-n", "-S", "-G1", path}, test_support::Spawn::merged());
  std::istringstream lines(run.out);
  for (std::string s; std::getline(lines, s);) {
    const size_t colon = s.find(": ");
    if (colon != std::string::npos) tags[s.substr(0, colon)] = s.substr(colon + 2);
  }
  return tags;
}

}  // namespace test_exif
