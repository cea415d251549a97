// Fault switches: parsed on each query (they are rare and tests flip them while programs run).
#include "drivers/faults.h"
#include "platform/stop_point.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace sim {
namespace {

std::mutex g_lock;
std::map<std::string, long> g_hits;  // hits counted so far per "name*N" switch

std::string all_switches() {
  std::string text;
  if (const char* env = std::getenv("ORVA_FAULTS")) text.append(env);
  if (const char* root = std::getenv("ORVA_ROOT")) {
    std::ifstream f(std::string(root) + "/sim/faults");
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      text.push_back('\n');
      text.append(ss.str());
    }
  }
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Finds the entry for name; returns whether it is active and fills value.
bool lookup(std::string_view name, std::string* value) {
  std::string text = all_switches();
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t cut = rest.find_first_of(",\n");
    std::string_view entry = trim(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    std::string_view key = entry;
    std::string_view val;
    long limit = -1;
    if (size_t eq = entry.find('='); eq != std::string_view::npos) {
      key = trim(entry.substr(0, eq));
      val = trim(entry.substr(eq + 1));
    } else if (size_t star = entry.find('*'); star != std::string_view::npos) {
      key = trim(entry.substr(0, star));
      limit = std::strtol(std::string(entry.substr(star + 1)).c_str(), nullptr, 10);
    }
    if (key != name) continue;
    if (limit >= 0) {
      std::lock_guard<std::mutex> g(g_lock);
      long& used = g_hits[std::string(name)];
      if (used >= limit) return false;
      ++used;
    }
    value->assign(val);
    return true;
  }
  return false;
}

}  // namespace

bool fault_hit(std::string_view name) {
  std::string v;
  return lookup(name, &v);
}

std::optional<std::string> fault_value(std::string_view name) {
  std::string v;
  if (!lookup(name, &v)) return std::nullopt;
  return v;
}

}  // namespace sim

// The stop points of platform/stop_point.h: the simulated camera's programs stop where a switch
// "stop.<name>" says, for a test to see the files at that moment or to kill the program there.
void platform_stop_point(const char* name) {
  if (sim::fault_hit(std::string("stop.") + name)) raise(SIGSTOP);
}
