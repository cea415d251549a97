// Starting programs from a test: the camera's programs and tools found on PATH (inside a simulated
// camera its bin folder comes first), or a function in a forked copy of the test. The one way every
// test starts a child, so each of them gets the same bounded waits and none is ever left running.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// How a child is started.
struct Spawn {
  // Where a standard stream goes: a pipe read back by finish() or read_some(), this process's own
  // stream, or (standard error only) the pipe of standard output, in the order written.
  enum class Stream { pipe, inherit, to_out };
  Stream out = Stream::pipe;
  Stream err = Stream::pipe;
  std::string err_file;           // when set, standard error is appended to this file instead
  std::vector<std::string> env;   // "NAME=value": added, or in place of this process's entry
  std::vector<std::string> unset; // names taken out of the environment
  int netns_fd = -1;              // runs in that network namespace

  // Standard error into the same pipe as standard output, as a person at a terminal reads them.
  static Spawn merged(std::vector<std::string> env = {}) {
    Spawn s;
    s.err = Stream::to_out;
    s.env = std::move(env);
    return s;
  }
  // A daemon writes to this process's own streams: nothing reads a pipe while the test waits on
  // something else, and a full pipe would stall it.
  static Spawn daemon(std::vector<std::string> env = {}) {
    Spawn s;
    s.out = s.err = Stream::inherit;
    s.env = std::move(env);
    return s;
  }
};

// What a child left: its exit status (128 + signal when a signal ended it; -1 when it could not be
// started or had to be killed at the limit) and what it wrote on the collected streams.
struct Finished {
  pid_t pid = -1;  // the process it was (the devices' exit report names it)
  int status = -1;
  bool overran = false;
  std::string out, err;
  double cpu_s = 0;   // user + system time it used, its own children's included once reaped
  long peak_kb = 0;   // its peak resident size
};

using Ms = std::chrono::milliseconds;

// A started program. It owns the process and its pipes: when it goes out of scope a child still
// running is sent SIGTERM (SIGKILL after 5 s) and reaped.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& args, const Spawn& how = {});
  // Runs fn in a forked copy of the test, so process-wide client state starts fresh; fn's return
  // value is the exit status and its standard error is collected. The copy ends without the exit
  // handlers (the test's own would run twice) unless `exit_handlers` asks for the way a program's
  // main returns. Fork while no other thread of the test holds a lock the copy will need.
  template <typename Fn>
  static Child forked(Fn fn, bool exit_handlers = false);
  // Starts a daemon with "--ready FIFO" and waits at most `limit` for the line it writes there once
  // it serves. A daemon that did not report is stopped; the result then is not started().
  static Child start_ready(std::vector<std::string> args, const std::string& fifo, const Spawn& how = {},
                           Ms limit = std::chrono::seconds(30));
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 || status_.has_value(); }
  pid_t pid() const { return pid_ > 0 ? pid_ : last_pid_; }
  const std::string& error() const { return error_; }  // why it did not start

  // True while the process has not ended (reaps it once it has).
  bool running();
  // Waits at most `limit` for the process to end; its status, or nothing while it still runs.
  std::optional<int> wait(Ms limit);
  // Reads the collected streams until both close (at most `limit`; a process it started that still
  // holds them is not waited for once the child itself has ended), then reaps it. At the limit the
  // child is killed and the result says it overran.
  Finished finish(Ms limit = std::chrono::seconds(30));
  // Appends what standard output has to `text` within `limit`; false at its end or at the limit.
  bool read_some(std::string& text, Ms limit);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; its status.
  int stop(Ms grace = std::chrono::seconds(5));

 private:
  void close_pipes();
  pid_t pid_ = -1;
  pid_t last_pid_ = -1;
  std::optional<int> status_;
  double cpu_s_ = 0;
  long peak_kb_ = 0;
  int out_ = -1, err_ = -1;
  std::string error_;
};

// Starts args[0] and collects everything it writes until it ends (at most `limit`).
Finished run(const std::vector<std::string>& args, const Spawn& how = {}, Ms limit = std::chrono::seconds(30));

template <typename Fn>
Child Child::forked(Fn fn, bool exit_handlers) {
  Child c;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    c.error_ = "pipe failed";
    return c;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    c.error_ = "fork failed";
    return c;
  }
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDERR_FILENO);
    const int status = fn();
    if (exit_handlers) std::exit(status);
    std::_Exit(status);
  }
  close(p[1]);
  c.pid_ = pid;
  c.err_ = p[0];
  return c;
}

// Runs fn in a forked copy of the test to its end and collects what it left.
template <typename Fn>
Finished run_forked(Fn fn, bool exit_handlers = false, Ms limit = std::chrono::seconds(60)) {
  return Child::forked(fn, exit_handlers).finish(limit);
}

}  // namespace test_support
