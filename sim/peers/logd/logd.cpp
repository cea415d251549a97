// orva-logd: the simulated camera's log process. Drains the logger queue (key 19167) and prints each
// line as "Dec 15 11:20:01.123456 snapwright[3]: text", to standard output or a file.
//
//   orva-logd [--output FILE] [--ready FILE]
//
// --ready FILE gets one line once the queue is open. Control messages (types 2 to 5) are noted as
// "<module>[control N]"; type 3 also reopens the output file, so it can be rotated.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/queue_records.h"
#include "common/sysinfo.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

FILE* open_output(const std::string& path) {
  if (path.empty()) return stdout;
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) std::fprintf(stderr, "orva-logd: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
  return f;
}

void print_line(FILE* out, const log_msg& m) {
  // Unsigned, as the programs' own fallback reads it: the camera outlives 2038.
  time_t t = static_cast<uint32_t>(m.tv_sec);
  tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string_view module = field_text(m.module);
  if (m.type != 1) {
    std::fprintf(out, "%s.%06d %.*s[control %ld]\n", stamp, static_cast<int>(m.tv_usec),
                 static_cast<int>(module.size()), module.data(), m.type);
    return;
  }
  std::string_view text = field_text(m.text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::fprintf(out, "%s.%06d %.*s[%d]: %.*s\n", stamp, static_cast<int>(m.tv_usec),
               static_cast<int>(module.size()), module.data(), static_cast<int>(m.level),
               static_cast<int>(text.size()), text.data());
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, ready;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--output" || a == "--ready") && i + 1 < argc) {
      (a == "--output" ? output : ready) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orva-logd [--output FILE] [--ready FILE]\n");
      return 2;
    }
  }

  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int qid = msgget(kLoggerKey, IPC_CREAT | 0666);
  if (qid < 0) {
    std::fprintf(stderr, "orva-logd: cannot open the logger queue: %s\n", std::strerror(errno));
    return 1;
  }
  FILE* out = open_output(output);
  if (out == nullptr) return 1;
  if (!ready.empty()) {
    int fd = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, "ready\n", 6);
      close(fd);
    }
  }

  log_msg m{};
  while (!stop_requested) {
    ssize_t n = msgrcv(qid, &m, kLogMsgBodySize, 0, MSG_NOERROR);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "orva-logd: receive failed: %s\n", std::strerror(errno));
      return 1;
    }
    // A short record leaves the tail of the previous one; clear what did not arrive.
    if (static_cast<size_t>(n) < kLogMsgBodySize)
      std::memset(reinterpret_cast<char*>(&m.text) + n, 0, kLogMsgBodySize - n);
    print_line(out, m);
    if (m.type == 3 && !output.empty()) {
      std::fclose(out);
      out = open_output(output);
      if (out == nullptr) return 1;
    }
    std::fflush(out);
  }
  if (out != stdout) std::fclose(out);
  return 0;
}
