// orva-camclock: shows, sets or steps the simulated camera's real-time clock ($ORVA_CLOCK), as a
// datalogger's synchronisation or a technician would; the host's clock is never touched.
//
//   orva-camclock                       the camera's time (UTC) and its offset from the host's
//   orva-camclock set YYYY-MM-DDTHH:MM:SS | @SECONDS   (UTC)
//   orva-camclock step [+|-]SECONDS
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "camera_clock.h"

namespace cc = sim::camera_clock;

namespace {

int usage() {
  std::fprintf(stderr, "usage: orva-camclock [set YYYY-MM-DDTHH:MM:SS|@SECONDS | step [+|-]SECONDS]\n");
  return 2;
}

bool parse_int(const char* s, int64_t& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  out = v;
  return true;
}

bool parse_when(const char* s, int64_t& sec) {
  if (*s == '@') return parse_int(s + 1, sec);
  struct tm tm {};
  const char* end = strptime(s, "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return false;
  sec = static_cast<int64_t>(timegm(&tm));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = cc::path_from_env();
  if (path == nullptr) {
    std::fprintf(stderr, "orva-camclock: %s is not set: run inside the simulated camera\n", cc::kEnv);
    return 1;
  }
  bool ok = true;
  if (argc == 3 && std::strcmp(argv[1], "set") == 0) {
    int64_t sec = 0;
    if (!parse_when(argv[2], sec)) return usage();
    ok = cc::set_time(path, sec * cc::kNsPerSec);
  } else if (argc == 3 && std::strcmp(argv[1], "step") == 0) {
    int64_t sec = 0;
    if (!parse_int(argv[2], sec)) return usage();
    ok = cc::step(path, sec * cc::kNsPerSec);
  } else if (argc != 1) {
    return usage();
  }
  int64_t now = 0, off = 0;
  if (!ok || !cc::offset(path, off) || !cc::now_ns(path, now)) {
    std::fprintf(stderr, "orva-camclock: cannot use %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  const time_t t = static_cast<time_t>(now / cc::kNsPerSec);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  std::printf("%s UTC, offset %+" PRId64 " s\n", text, off / cc::kNsPerSec);
  return 0;
}
