// Runs a function in a forked child, so process-wide client state starts fresh, and collects what
// it wrote on standard error and its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace test_child {

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string err;
};

template <typename Fn>
Outcome run(Fn fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    std::_Exit(fn());
  }
  close(p[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) o.err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  return o;
}

}  // namespace test_child
