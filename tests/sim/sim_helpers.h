// Helpers for tests that run inside a whole simulated camera (orva-sim --full).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

extern char** environ;

namespace test_sim {

inline std::string root() {
  const char* r = std::getenv("ORVA_ROOT");
  return r ? r : "";
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline void set_faults(const std::string& text) { write_file(root() + "/sim/faults", text); }

// Polls until pred() holds, at most `limit`; for signals that only show as a file's contents.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits (at most 10 s) until the log process has taken every queued line. Under load it runs behind:
// a test that marks the log's end and then looks for a line after the mark must first let the
// earlier lines arrive, or a late line of an earlier step is taken for one of this step.
inline void wait_log_queue_drained() {
  const int q = msgget(kLoggerKey, 0);
  if (q < 0) return;
  msqid_ds ds{};
  wait_until([&] { return msgctl(q, IPC_STAT, &ds) != 0 || ds.msg_qnum == 0; });
}

// Waits for a line of the log process's output that matches the pattern.
inline bool wait_for_log(const std::string& pattern) {
  std::regex re(pattern);
  return wait_until([&] {
    std::istringstream in(read_file(root() + "/var/log/messages"));
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, re)) return true;
    return false;
  });
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

inline Child spawn(const std::vector<std::string>& args) {
  int p[2];
  Child c;
  if (pipe2(p, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  c.out = p[0];
  return c;
}

// Everything the child writes until it closes its output (bounded), then its exit status.
inline int finish(Child& c, std::string* out, int limit_ms = 30000) {
  pollfd p{c.out, POLLIN, 0};
  char buf[512];
  bool eof = false;
  while (!eof && poll(&p, 1, limit_ms) > 0) {
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0) eof = true;
    else out->append(buf, static_cast<size_t>(n));
  }
  close(c.out);
  // Output closed means the child is ending; otherwise it overran the limit.
  if (!eof) kill(c.pid, SIGKILL);
  int st = 0;
  waitpid(c.pid, &st, 0);
  return eof && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace test_sim
