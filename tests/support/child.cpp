/*
 * Runs programs as child processes for tests and collects their output, exit status and resource
 * use. The constructor does its lookups and allocation before forking, and start_ready adds a wait
 * until the program reports through a fifo. A positive pid_ marks a child that has not been
 * reaped: running() does the reaping, and wait, finish and stop are built on it. A Child owns its
 * process and pipe ends, so moving transfers them and destruction stops a child that still runs.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention for signals: death by SIGKILL (9) gives 137.
int status_of(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// An entry without '=' is returned whole, since substr accepts npos as a length.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The environment the child gets, built before fork: the child may only make async-signal-safe
// calls, and the test may have threads running.
std::vector<std::string> child_env(const Spawn& how) {
  // Entries from how.env replace inherited ones of the same name and are appended last. The unset
  // list filters inherited entries only, so a name on both lists still reaches the child with its
  // new value.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = name_of(entry);
    bool dropped = false;
    for (const std::string& x : how.env) dropped = dropped || name_of(x) == name;
    for (const std::string& x : how.unset) dropped = dropped || x == name;
    if (!dropped) env.push_back(entry);
  }
  env.insert(env.end(), how.env.begin(), how.env.end());
  return env;
}

// The file execvp would run, looked up here for the same reason.
std::string find_program(const std::string& name) {
  // A name with a slash is used unchecked; if it cannot be run, the child exits with 127.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    const size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // An empty PATH element means the current directory, as in "/usr/bin::/bin".
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + name;
    struct stat st {};
    // Directories usually carry execute permission too, hence the test for a regular file.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return file;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

// Clamped at 0 because poll takes a negative timeout as "wait for ever".
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Failures up to the fork are left in error_. Later ones show only as an exit status: 126 when
// preparing the child failed, 127 when execve did.
Child::Child(const std::vector<std::string>& args, const Spawn& how) {
  if (args.empty()) {
    error_ = "no program named";
    return;
  }
  const std::string file = find_program(args[0]);
  if (file.empty()) {
    error_ = args[0] + ": not found on PATH";
    return;
  }
  std::vector<std::string> env_text = child_env(how);
  std::vector<std::string> arg_text = args;
  // These hold pointers into env_text and arg_text, which must not change from here until execve.
  std::vector<char*> argv, envp;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int err_fd = -1;
  auto fail = [&](const std::string& what) {
    // The message is built before the closes, which could overwrite errno.
    error_ = what + ": " + std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1], err_fd})
      if (fd >= 0) close(fd);
  };
  // Close-on-exec keeps the pipe ends out of other programs, where a stray write end would hold
  // back end-of-file. The copies made by dup2 do not inherit the flag, so the child's own streams
  // survive execve.
  if (how.out == Spawn::Stream::pipe && pipe2(out, O_CLOEXEC) != 0) {
    fail("pipe");
    return;
  }
  if (!how.err_file.empty()) {
    err_fd = open(how.err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err_fd < 0) {
      fail(how.err_file);
      return;
    }
  } else if (how.err == Spawn::Stream::pipe && pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe");
    return;
  }
  // A named error file takes precedence over how.err. With to_out, stderr joins the new pipe if
  // there is one and otherwise the inherited stdout; -1 leaves stderr as inherited.
  const int child_err = err_fd >= 0                          ? err_fd
                        : how.err == Spawn::Stream::pipe     ? err[1]
                        : how.err == Spawn::Stream::to_out   ? (out[1] >= 0 ? out[1] : STDOUT_FILENO)
                                                             : -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
    return;
  }
  if (pid == 0) {
    // A child must not outlive a test that died (tests start children from their main thread: the
    // signal follows the thread that forked).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; the changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(126);
    if (how.netns_fd >= 0 && setns(how.netns_fd, CLONE_NEWNET) != 0) _exit(126);
    if (out[1] >= 0 && dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
    if (child_err >= 0 && dup2(child_err, STDERR_FILENO) < 0) _exit(126);
    execve(file.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to drop its write ends, or its reads would never see end-of-file.
  for (int fd : {out[1], err[1], err_fd})
    if (fd >= 0) close(fd);
  pid_ = pid;
  out_ = out[0];
  err_ = err[0];
}

// Starts the program with "--ready" and the fifo's path appended, and returns once something
// arrives there. On failure the result has error_ set; a child that could not be started keeps the
// constructor's message.
Child Child::start_ready(std::vector<std::string> args, const std::string& fifo, const Spawn& how, Ms limit) {
  Child c;
  ::unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    c.error_ = fifo + ": " + std::strerror(errno);
    return c;
  }
  // Opened for both directions so the open does not wait for the daemon, nor reads end early.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  args.push_back("--ready");
  args.push_back(fifo);
  c = Child(args, how);
  // Waits for the line, or for the daemon to end first, so one that fails at start fails the test
  // at once rather than at the limit.
  bool ready = false;
  const auto deadline = Clock::now() + limit;
  while (fd >= 0 && c.running() && !ready && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 50 ms at a time lets the loop notice a child that has died. The data is not
    // read, since its arrival is enough.
    ready = poll(&p, 1, std::min(ms_left(deadline), 50)) == 1;
  }
  if (fd >= 0) ::close(fd);
  ::unlink(fifo.c_str());
  if (!ready && c.started()) {
    const bool ended = !c.running();
    c.stop();
    c = Child();
    c.error_ = args[0] + (ended ? " ended before it reported ready on " : " did not report ready on ") + fifo;
  }
  return c;
}

Child::~Child() {
  if (pid_ > 0) stop();
  close_pipes();
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// The current child is stopped and its pipes closed first, or they would be lost. The source is
// left with -1 in its pid and descriptors, so its destructor touches neither.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) stop();
    close_pipes();
    pid_ = std::exchange(other.pid_, -1);
    last_pid_ = std::exchange(other.last_pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    cpu_s_ = other.cpu_s_;
    peak_kb_ = other.peak_kb_;
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    error_ = std::move(other.error_);
  }
  return *this;
}

void Child::close_pipes() {
  for (int* fd : {&out_, &err_})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

// Reaps the child at most once and records its status and usage. After that the system may reuse
// the pid, so it moves to last_pid_ and stop can no longer signal it. An interrupted wait4 counts
// as still running.
bool Child::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  rusage ru{};
  const pid_t r = wait4(pid_, &st, WNOHANG, &ru);
  if (r == 0 || (r < 0 && errno == EINTR)) return true;
  status_ = r == pid_ ? status_of(st) : -1;  // -1: reaped elsewhere, status unknown
  if (r == pid_) {
    // User and system time together, in seconds.
    cpu_s_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    peak_kb_ = ru.ru_maxrss;
  }
  last_pid_ = std::exchange(pid_, -1);
  return false;
}

// Checks every 5 ms. An empty result with a child still present means the limit passed; a status
// of -1 means something else reaped it.
std::optional<int> Child::wait(Ms limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Ms(5));
  }
  return status_;
}

// Appends at most one read of 4096 bytes. False covers a missing pipe, the time limit, end-of-file
// and a read error alike.
bool Child::read_some(std::string& text, Ms limit) {
  if (out_ < 0) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    const int r = poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
    return true;
  }
}

// Drains both pipes while waiting, since a child blocked on a full pipe would never end.
Finished Child::finish(Ms limit) {
  Finished f;
  if (!started()) return f;
  f.pid = pid();
  const auto deadline = Clock::now() + limit;
  auto until = deadline;  // brought forward once the child has ended
  bool ended = false;
  while ((out_ >= 0 || err_ >= 0) && Clock::now() < until) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};  // a negative descriptor is ignored
    // The 20 ms cap gets running() called even when there is no output.
    const int r = poll(p, 2, std::min(ms_left(until), 20));
    if (r > 0) {
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_ : err_;
        if (fd < 0 || p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? f.out : f.err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fd);
          fd = -1;
        }
      }
    }
    if (!ended && !running()) {
      ended = true;
      // A process started by the child may still hold a write end, so end-of-file might not come.
      // With 10 s allowed and an end at 3 s, reading stops by 3.2 s.
      until = std::min(deadline, Clock::now() + Ms(200));
    }
  }
  close_pipes();
  // A child may close its streams and keep running; it gets the rest of the time before being
  // killed. The output gathered so far is returned with overran set and no status filled in.
  if (!wait(Ms(ms_left(deadline)))) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
    f.overran = true;
    return f;
  }
  f.status = *status_;
  f.cpu_s = cpu_s_;
  f.peak_kb = peak_kb_;
  return f;
}

// Asks with SIGTERM, then kills after the grace period. For a child that has already ended it just
// returns the recorded status, or -1 if none is known.
int Child::stop(Ms grace) {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!wait(grace)) {
      kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  return status_.value_or(-1);
}

Finished run(const std::vector<std::string>& args, const Spawn& how, Ms limit) {
  Child c(args, how);
  Finished f = c.finish(limit);
  // A program that never started has no stderr of its own, so the reason is reported in its place.
  if (!c.started()) f.err = c.error();
  return f;
}

}  // namespace test_support
