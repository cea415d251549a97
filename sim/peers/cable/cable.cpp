// orva-cable: a null-modem cable for the simulated camera. Two ptys, one slave appearing as the
// camera's serial node ($ORVA_ROOT/dev/ttyS1 by default), the other as a laptop's serial port
// ($ORVA_ROOT/dev/ttyUSB0), and every byte copied across, so tools that open a serial device path
// talk to sornet as they would over a real cable.
//
//   orva-cable [--camera-port NODE] [--laptop-port NODE] [--ready FILE]
//
// Both slaves stay open here, so either end may close and reopen its node (sornet restarting, the
// tool run again) without hanging up the line. Ends on SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datalogger.h"

namespace {

volatile sig_atomic_t g_stop = 0;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: orva-cable [--camera-port NODE] [--laptop-port NODE] [--ready FILE]\n");
  std::exit(2);
}

bool node_ok(const std::string& n) { return !n.empty() && n.find('/') == std::string::npos && n[0] != '.'; }

// A pty whose slave appears as root/dev/node; its master, or -1.
int plug(const std::string& root, const std::string& node, int& slave_fd) {
  std::string slave;
  int master = dl::open_pty(slave, slave_fd);
  if (master < 0) return -1;
  const std::string link = root + "/dev/" + node, tmp = link + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(slave.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) return -1;
  return master;
}

// Copies what one master has to the other; false when the line is gone.
bool relay(int from, int to) {
  unsigned char buf[4096];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += w;
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string camera = "ttyS1", laptop = "ttyUSB0", ready;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--camera-port") {
      camera = argv[++i];
    } else if (a == "--laptop-port") {
      laptop = argv[++i];
    } else if (a == "--ready") {
      ready = argv[++i];
    } else {
      usage();
    }
  }
  if (!node_ok(camera) || !node_ok(laptop) || camera == laptop) usage();
  const char* root = std::getenv("ORVA_ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "orva-cable: ORVA_ROOT is not set\n");
    return 2;
  }
  int cam_slave = -1, lap_slave = -1;
  const int cam = plug(root, camera, cam_slave);
  const int lap = cam < 0 ? -1 : plug(root, laptop, lap_slave);
  if (cam < 0 || lap < 0) {
    std::perror("orva-cable: pty");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (!ready.empty()) {
    if (FILE* r = std::fopen(ready.c_str(), "w")) {
      std::fprintf(r, "ready %s/dev/%s\n", root, laptop.c_str());
      std::fclose(r);
    }
  }
  while (!g_stop) {
    pollfd p[2] = {{cam, POLLIN, 0}, {lap, POLLIN, 0}};
    int r = poll(p, 2, 500);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if ((p[0].revents & POLLIN) && !relay(cam, lap)) break;
    if ((p[1].revents & POLLIN) && !relay(lap, cam)) break;
  }
  ::close(cam_slave);
  ::close(lap_slave);
  ::close(cam);
  ::close(lap);
  return 0;
}
