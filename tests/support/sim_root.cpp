/*
 * Gives tests their way into a simulated camera through the folder named by ORVA_ROOT. Paths are
 * worked out from that variable at each call, so a ScratchRoot redirects the log, fault and report
 * helpers for as long as it lives. The log waits poll the file's contents or the message queue
 * through wait_until. Scratch folders are also kept in a process-wide list, which an exit handler
 * clears when destructors did not run.
 */
#include "tests/support/sim_root.h"

#include <sys/msg.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/queue_records.h"

namespace test_support {

std::string root() {
  const char* r = std::getenv("ORVA_ROOT");
  return r != nullptr ? r : "";
}

std::string log_path() { return root() + "/var/log/messages"; }

std::string read_file(const std::string& path, std::streamoff from) {
  std::ifstream f(path, std::ios::binary);
  // An unreadable file and an empty one both give "", so callers cannot tell them apart here.
  if (!f || !f.seekg(from)) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::streamoff file_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<std::streamoff>(f.tellg()) : 0;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // The flush pushes buffered bytes out before the stream's state is read, so a failed write shows
  // in the result.
  return static_cast<bool>(f.flush());
}

void set_faults(const std::string& text) { write_file(root() + "/sim/faults", text); }

void wait_log_queue_drained() {
  const int q = msgget(kLoggerKey, 0);
  if (q < 0) return;
  msqid_ds ds{};
  // A failing msgctl ends the wait too, since a removed queue has nothing left to drain. An empty
  // queue means the lines were taken, not that they are already in the log file.
  wait_until([&] { return msgctl(q, IPC_STAT, &ds) != 0 || ds.msg_qnum == 0; });
}

bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until([&] { return read_file(log_path()).find(text) != std::string::npos; }, limit);
}

bool wait_for_log_line(const std::string& pattern, std::chrono::milliseconds limit) {
  // Compiled once, ahead of the polling; a malformed pattern throws here instead of waiting out
  // the limit.
  const std::regex re(pattern);
  return wait_until(
      [&] {
        // Each poll reads the whole log again, so a matching line from before the call counts as
        // well.
        std::istringstream in(read_file(log_path()));
        for (std::string line; std::getline(in, line);)
          if (std::regex_search(line, re)) return true;
        return false;
      },
      limit);
}

std::string open_at_exit(pid_t pid) {
  // Written by the program itself on its way out, so it is complete once the program is reaped.
  std::istringstream report(read_file(root() + "/sim/open-at-exit"));
  // The brackets keep process 12 from picking up the lines of process 112.
  const std::string mark = "[" + std::to_string(pid) + "]: ";
  std::string mine;
  for (std::string line; std::getline(report, line);)
    if (line.find(mark) != std::string::npos) mine += line + "\n";
  return mine;
}

namespace {

// Roots still live in this process. A process that ends through exit() without unwinding (a death
// test's child, a program's own exit) removes its own on the way out; a forked copy that exits
// leaves its parent's alone.
struct LiveRoots {
  std::mutex lock;
  std::vector<std::pair<pid_t, std::string>> roots;
};

LiveRoots& live_roots() {
  // The list is allocated and never destroyed, so its lock and entries stay usable while exit
  // handlers and static destructors run. The handler is registered once, when the list is first
  // used.
  static LiveRoots* live = [] {
    auto* l = new LiveRoots;
    std::atexit([] {
      std::lock_guard g(live_roots().lock);
      for (const auto& [owner, path] : live_roots().roots) {
        std::error_code ec;
        // A forked copy inherits both the list and the handler; comparing the owner makes it pass
        // over its parent's folders.
        if (owner == getpid()) std::filesystem::remove_all(path, ec);
      }
    });
    return l;
  }();
  return *live;
}

}  // namespace

ScratchRoot::ScratchRoot(std::initializer_list<const char*> folders) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orva-root-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch root in " + pattern);
  path_ = pattern;
  {
    // Listed before the folders are made: if creating one throws, the destructor does not run, and
    // the exit handler still removes the tree.
    std::lock_guard g(live_roots().lock);
    live_roots().roots.emplace_back(getpid(), path_.string());
  }
  for (const char* f : folders) std::filesystem::create_directories(path_ / f);
  // Copied before setenv replaces the value. An unset variable stays distinct from an empty one,
  // so the destructor can restore either. Nested roots must end in reverse order for this to work.
  if (const char* was = std::getenv("ORVA_ROOT")) saved_ = was;
  setenv("ORVA_ROOT", path_.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
  if (saved_) setenv("ORVA_ROOT", saved_->c_str(), 1);
  else unsetenv("ORVA_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::lock_guard g(live_roots().lock);
  auto& roots = live_roots().roots;
  std::erase_if(roots, [&](const auto& r) { return r.first == getpid() && r.second == path_.string(); });
}

bool ScratchRoot::write(const std::string& rel, const std::string& text) const {
  // rel must not start with a slash: joining an absolute path would drop path_ and write outside
  // the scratch root.
  std::filesystem::create_directories((path_ / rel).parent_path());
  return write_file((path_ / rel).string(), text);
}

}  // namespace test_support
