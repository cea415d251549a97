// An SSDP client in a network namespace of its own, for the tests that look for lanbeacon the way
// a discovery tool on the LAN does: a namespace kept by a child process, gssdp-discover started in
// it, and its events read as it prints them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.h"

namespace ssdp_test {

using Clock = std::chrono::steady_clock;

// A network namespace kept alive by a child that does nothing else; it goes when the child dies.
struct NetNs {
  pid_t holder = -1;
  int fd = -1;
};

inline std::string make_netns(NetNs* ns) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::strerror(errno);
  const pid_t pid = fork();
  if (pid < 0) return std::strerror(errno);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int err = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    if (write(p[1], &err, sizeof err) != static_cast<ssize_t>(sizeof err) || err != 0) _exit(1);
    for (;;) pause();
  }
  close(p[1]);
  int err = EIO;
  const bool got = read(p[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err);
  close(p[0]);
  if (!got || err != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::strerror(got ? err : EIO);
  }
  ns->holder = pid;
  ns->fd = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns->fd < 0) return std::strerror(errno);
  return {};
}

inline void drop_netns(NetNs* ns) {
  if (ns->fd >= 0) close(ns->fd);
  if (ns->holder > 0) {
    kill(ns->holder, SIGKILL);
    waitpid(ns->holder, nullptr, 0);
  }
  *ns = NetNs{};
}

// A program in a namespace, its standard error merged into its standard output.
inline test_support::Spawn in_ns(const NetNs& ns, std::vector<std::string> env = {}) {
  test_support::Spawn how = test_support::Spawn::merged(std::move(env));
  how.netns_fd = ns.fd;
  return how;
}

// One SSDP event as gssdp-discover prints it.
struct SsdpEvent {
  bool available = false;
  std::string usn;
  std::string location;
};

// gssdp-discover watching for root devices; events are read as they are printed.
class SsdpClient {
 public:
  void start(const NetNs& ns, const std::string& iface) {
    proc_ = test_support::Child({"gssdp-discover", "-i", iface, "-t", "upnp:rootdevice", "-m", "all", "-n", "300"},
                                in_ns(ns));
  }

  // True once the client has said what it shows: its socket is in the SSDP group by then, so it
  // hears the announcements of a device started afterwards.
  bool listening(Clock::time_point deadline) {
    while (text_.find("Showing \"") == std::string::npos)
      if (!read_more(deadline)) return false;
    return true;
  }

  // The next event of that kind for that USN, skipping others; none at the deadline or when the
  // client has ended (it reports every device gone as it quits, which is no byebye).
  std::optional<SsdpEvent> next(bool available, const std::string& usn, Clock::time_point deadline) {
    for (;;) {
      while (auto ev = parse()) {
        if (ev->available == available && ev->usn == usn) return ev;
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }

  const std::string& seen() const { return text_; }

 private:
  bool read_more(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 && proc_.read_some(text_, left);
  }

  // Consumes complete lines; returns an event once its last line is in.
  std::optional<SsdpEvent> parse() {
    for (size_t nl; (nl = text_.find('\n', pos_)) != std::string::npos;) {
      const std::string line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (line == "resource available" || line == "resource unavailable") {
        cur_ = SsdpEvent{line == "resource available", {}, {}};
      } else if (cur_ && line.rfind("  USN:", 0) == 0) {
        cur_->usn = trim(line.substr(6));
        if (!cur_->available) return std::exchange(cur_, std::nullopt);
      } else if (cur_ && line.rfind("  Location:", 0) == 0) {
        cur_->location = trim(line.substr(11));
        return std::exchange(cur_, std::nullopt);
      }
    }
    return std::nullopt;
  }

  static std::string trim(std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    return s;
  }

  test_support::Child proc_;
  std::string text_;
  size_t pos_ = 0;
  std::optional<SsdpEvent> cur_;
};

}  // namespace ssdp_test
