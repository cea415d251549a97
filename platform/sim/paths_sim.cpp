// Fixed paths inside a simulated camera live below ORVA_ROOT.
#include "platform/paths.h"

#include <cstdlib>

std::string platform_path(std::string_view fixed_path) {
  const char* root = std::getenv("ORVA_ROOT");
  if (root == nullptr || *root == '\0' || fixed_path.empty() || fixed_path.front() != '/')
    return std::string(fixed_path);
  std::string_view r(root);
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  // Already resolved: keep callers that pass a resolved path from nesting the root twice.
  if (fixed_path.substr(0, r.size()) == r && (fixed_path.size() == r.size() || fixed_path[r.size()] == '/'))
    return std::string(fixed_path);
  std::string out;
  out.reserve(r.size() + fixed_path.size());
  out.append(r);
  out.append(fixed_path);
  return out;
}
