// The simulation root a test works in: the running simulated camera's (sim/orva-sim sets ORVA_ROOT
// for the tests it runs), with its files, fault switches, log and shared records; or a scratch root
// of the test's own for code run in-process that resolves the camera's fixed paths.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

namespace test_support {

// The running camera's root, or "" outside a simulated camera.
std::string root();
// The log process's output in that root.
std::string log_path();

// The file's bytes from offset `from` on ("" when it cannot be read).
std::string read_file(const std::string& path, std::streamoff from = 0);
std::streamoff file_size(const std::string& path);
bool write_file(const std::string& path, const std::string& text);

// The fault switches every simulated driver and peer reads at each query.
void set_faults(const std::string& text);

// Polls until pred() holds, at most `limit`; for signals that only show as a file's contents.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits (at most 10 s) until the log process has taken every queued line. Under load it runs behind:
// a test that marks the log's end and then looks for a line after the mark must first let the
// earlier lines arrive, or a late line of an earlier step is taken for one of this step.
void wait_log_queue_drained();
// Waits until the camera's log holds `text`.
bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until a line of the camera's log matches the regular expression.
bool wait_for_log_line(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The simulated devices' report of what process `pid` still held when it exited ("" when nothing).
std::string open_at_exit(pid_t pid);

// One of the camera's shared records, attached, or nullptr when no one has created it.
template <typename T>
T* attach(key_t key) {
  const int id = shmget(key, 0, 0);
  if (id == -1) return nullptr;
  void* p = shmat(id, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<T*>(p);
}

// A fresh, empty root below the temporary folder, ORVA_ROOT while it lives. It puts back the
// variable as it was and removes the tree when it goes.
class ScratchRoot {
 public:
  explicit ScratchRoot(std::initializer_list<const char*> folders = {});
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }
  bool write(const std::string& rel, const std::string& text) const;

 private:
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

}  // namespace test_support
