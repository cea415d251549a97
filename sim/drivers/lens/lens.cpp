// "/dev/an41908a": the lens driver's infrared-cut filter request.
//
// Fault switches:
//   an41908a.absent        the node is missing (stat and open fail with ENOENT)
//   an41908a.open          open fails (EIO)
//   an41908a.IRCUT_SET     the filter request fails (EIO, or "=ERRNO"); the filter does not move
#include "drivers/lens/lens.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "drivers/faults.h"
#include "drivers/physmem/physmem.h"
#include "platform/an41908a.h"
#include "platform/sim_device.h"

namespace simhw {
namespace {

std::atomic<int> g_state{-1};  // -1: not read yet

// A filter is a physical part: a simulated camera keeps its position in its root folder.
std::string state_file() {
  const char* root = std::getenv("ORVA_ROOT");
  return root != nullptr && *root != '\0' ? std::string(root) + "/sim/ircut" : std::string();
}

class LensDevice : public platform_sim::Device {
 public:
  int open(const char*, int) override {
    if (sim::fault_hit("an41908a.absent")) return -ENOENT;
    if (sim::fault_hit("an41908a.open")) return -EIO;
    return open_node_fd("orva-an41908a");
  }

  int stat(const char* path, struct stat* st) override {
    if (sim::fault_hit("an41908a.absent")) return -ENOENT;
    return Device::stat(path, st);
  }

  int ioctl(int, unsigned long request, void* arg) override {
    if (request != AN41908A_IRCUT_SET) return -ENOTTY;
    auto state = reinterpret_cast<uintptr_t>(arg);
    if (state > 1) return -EINVAL;
    if (int e = fault_errno("an41908a.IRCUT_SET")) return -e;
    set_ircut_state(static_cast<int>(state));
    return 0;
  }
};

LensDevice g_lens;
const bool g_registered = platform_sim::register_device("/dev/an41908a", &g_lens);

}  // namespace

int ircut_state() {
  int s = g_state.load();
  if (s >= 0) return s;
  s = 1;
  if (std::string f = state_file(); !f.empty()) {
    std::ifstream in(f);
    int v = -1;
    if (in >> v && (v == 0 || v == 1)) s = v;
  }
  g_state.store(s);
  return s;
}

void set_ircut_state(int state) {
  g_state.store(state);
  if (std::string f = state_file(); !f.empty()) {
    std::ofstream out(f, std::ios::trunc);
    out << state << '\n';
  }
}

}  // namespace simhw
