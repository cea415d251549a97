// Path -> simulated driver table, filled by the drivers' static initialisers.
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim_device.h"

namespace platform_sim {
namespace {

struct Table {
  std::mutex lock;
  std::vector<std::pair<std::string, Device*>> entries;
};

// Function-local so that drivers registering from static initialisers never see it unconstructed.
Table& table() {
  static Table t;
  return t;
}

}  // namespace

bool register_device(const char* path, Device* dev) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto& e : t.entries) {
    if (e.first == path) {
      e.second = dev;
      return true;
    }
  }
  t.entries.emplace_back(path, dev);
  return true;
}

Device* find_device(const char* path) {
  if (path == nullptr) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto& e : t.entries)
    if (e.first == path) return e.second;
  return nullptr;
}

}  // namespace platform_sim
