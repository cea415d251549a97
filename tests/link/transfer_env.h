// Whole-program file transfers inside a simulated camera: sornet started on a fresh serial pty, the
// simulated datalogger answering on the other end in a thread of the test, and transfers requested
// through the stand-in system_server as the camera's system daemon requests them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sysinfo.h"
#include "sim_env.h"

namespace transfer_test {

inline std::string store_dir() { return test_support::root() + "/var/datalogger"; }
inline std::string link_log() { return test_support::read_file(test_support::root() + "/var/www/sornet.log"); }

// sornet and the datalogger for one group of transfers.
class Link {
 public:
  explicit Link(dl::Options opt, std::vector<std::string> env = {}) {
    std::filesystem::create_directories(store_dir());
    opt.store_dir = store_dir();
    master_ = link_test::make_serial_line("ttyS1", slave_);
    if (master_ < 0) return;
    logger_ = std::make_unique<dl::Datalogger>(master_, opt);
    logger_->on_event = [this](const std::string& e) {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(e);
    };
    pump_ = std::thread([this] {
      while (!stop_) logger_->pump(std::chrono::milliseconds(50));
    });
    // A line the log queue refused goes to standard error: keep it where the tests look.
    test_support::Spawn how = test_support::Spawn::daemon(std::move(env));
    how.err_file = stderr_path();
    sornet_ = test_support::Child({"sornet"}, how);
  }
  static std::string stderr_path() { return test_support::root() + "/run/sornet.stderr"; }
  ~Link() {
    // SIGTERM ends sornet through its own exit path (or it had ended itself through a restart).
    EXPECT_EQ(sornet_.stop(), 0);
    EXPECT_EQ(test_support::open_at_exit(sornet_.pid()), "");
    stop_pump();
    ::close(master_);
    ::close(slave_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool started() const { return master_ >= 0 && sornet_.started(); }
  // sornet has not ended (it only ends itself through a restart).
  bool running() { return sornet_.running(); }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  size_t event_count() {
    std::lock_guard<std::mutex> g(lock_);
    return events_.size();
  }
  // The datalogger stops answering; its counters are then safe to read.
  void stop_pump() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }
  const dl::Datalogger& logger() const { return *logger_; }

 private:
  int master_ = -1, slave_ = -1;
  test_support::Child sornet_;
  std::unique_ptr<dl::Datalogger> logger_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> events_;
};

struct Outcome {
  int exit = -1;
  std::string out;  // "transfer status: N (meaning)\n"
};

// Asks system_server for one transfer and waits for the status sornet reports.
inline Outcome request(const std::string& file, const std::string& name, int limit_s = 120) {
  Outcome o;
  const test_support::Finished done =
      test_support::run({"system_server", "--request-transfer", file, name, "--timeout", std::to_string(limit_s)},
                        {}, std::chrono::seconds(limit_s + 10));
  o.exit = done.status;
  o.out = done.out;
  return o;
}

// Waits for a line of sornet's log: in the log process's output, or on sornet's standard error
// when a loaded machine left the log queue full.
inline bool wait_for_log(const std::string& pattern) {
  const std::regex re(pattern);
  return test_support::wait_until(
      [&] {
        for (const std::string& path : {test_support::root() + "/var/log/messages", Link::stderr_path()}) {
          std::istringstream in(test_support::read_file(path));
          for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, re)) return true;
        }
        return false;
      },
      std::chrono::seconds(30));
}

inline std::string status_line(int status) { return "transfer status: " + std::to_string(status) + " ("; }

// A file of n pseudo-random bytes (every byte value, sync and quote bytes included) under the root.
inline std::string make_file(const std::string& leaf, size_t n, unsigned seed = 1) {
  const std::string dir = test_support::root() + "/pictures";
  std::filesystem::create_directories(dir);
  std::string data(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : data) c = static_cast<char>(rng());
  test_support::write_file(dir + "/" + leaf, data);
  return dir + "/" + leaf;
}

// The settings every transfer test runs on: RS-232, the shortest response time-out (3 s), no
// clock synchronisation unless a test wants it.
inline void base_settings(uint8_t clock_sync = 0) {
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 2));
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_commdelay), 0));
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, clock_sync_after_transfer), clock_sync));
}

}  // namespace transfer_test
