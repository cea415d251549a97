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

#include <fcntl.h>
#include <semaphore.h>

#include "clock_pump.h"
#include "common/sysinfo.h"
#include "sim_env.h"

namespace transfer_test {

inline std::string store_dir() { return test_support::root() + "/var/datalogger"; }
inline std::string link_log() { return test_support::read_file(test_support::root() + "/var/www/sornet.log"); }

// The clock pump of the link that runs on the link's own time, if one does: request() lets its time
// run while it waits.
inline link_test::ClockPump*& driven_link() {
  static link_test::ClockPump* pump = nullptr;
  return pump;
}

// Whether sornet runs on the link's own time (a driven clock, moved whenever it rests) or on the
// host's.
enum class Time { host, link };

// sornet and the datalogger for one group of transfers.
class Link {
 public:
  explicit Link(dl::Options opt, std::vector<std::string> env = {}, Time time = Time::host) {
    std::filesystem::create_directories(store_dir());
    opt.store_dir = store_dir();
    master_ = link_test::make_serial_line("ttyS1", slave_);
    if (master_ < 0) return;
    if (time == Time::link) {
      clock_ = std::make_unique<link_test::ClockPump>(master_, slave_);
      if (!clock_->ok()) return;
      driven_link() = clock_.get();
    }
    logger_ = std::make_unique<dl::Datalogger>(master_, opt);
    logger_->on_event = [this](const std::string& e) {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(e);
    };
    pump_ = std::thread([this] {
      while (!stop_) {
        if (!clock_) {
          logger_->pump(std::chrono::milliseconds(50));
        } else if (!logger_->pump(std::chrono::milliseconds(0)).empty()) {
          clock_->input_written();
        } else if (!clock_->step()) {
          usleep(100);
        }
      }
    });
    // A line the log queue refused goes to standard error: keep it where the tests look.
    test_support::Spawn how = test_support::Spawn::daemon(std::move(env));
    how.err_file = stderr_path();
    sornet_ = test_support::Child({"sornet"}, how);
    if (clock_) clock_->watch(sornet_.pid());
  }
  static std::string stderr_path() { return test_support::root() + "/run/sornet.stderr"; }
  ~Link() {
    // SIGTERM ends sornet through its own exit path (or it had ended itself through a restart); its
    // stop waits on the link's time.
    {
      link_test::LinkTimeRuns run(clock_.get());
      EXPECT_EQ(sornet_.stop(), 0);
    }
    if (driven_link() == clock_.get()) driven_link() = nullptr;
    EXPECT_EQ(test_support::open_at_exit(sornet_.pid()), "");
    stop_pump();
    ::close(master_);
    ::close(slave_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool started() const { return master_ >= 0 && logger_ && sornet_.started(); }
  // The link's time in seconds, when it runs on its own.
  double link_seconds() const { return clock_ ? clock_->seconds() : 0; }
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
  std::unique_ptr<link_test::ClockPump> clock_;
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

// How many times system_server logged a request for file as name; it logs it just before the post.
inline size_t requests_logged(const std::string& file, const std::string& name) {
  const std::string log = test_support::read_file(test_support::root() + "/var/log/messages");
  const std::string line = "transfer of " + file + " as " + name + " requested";
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
  return n;
}

// Whether system_server has posted a transfer request: the semaphore sornet takes it from is up,
// or the request's log line is there once more than `before`.
inline bool request_posted(sem_t* sem, const std::string& file, const std::string& name, size_t before) {
  int value = 0;
  if (sem != SEM_FAILED && sem_getvalue(sem, &value) == 0 && value > 0) return true;
  return requests_logged(file, name) > before;
}

// Asks system_server for one transfer and waits for the status sornet reports. On a link that runs
// on its own time, that time stands still until the request is posted, so that sornet takes it at
// the link's present moment however long the request took to start, and runs while it is served,
// until the requester has its status.
inline Outcome request(const std::string& file, const std::string& name, int limit_s = 120) {
  Outcome o;
  const std::vector<std::string> args = {"system_server", "--request-transfer", file, name, "--timeout",
                                         std::to_string(limit_s)};
  link_test::ClockPump* const pump = driven_link();
  test_support::Finished done;
  if (pump == nullptr) {
    done = test_support::run(args, {}, std::chrono::seconds(limit_s + 10));
  } else {
    sem_t* sem = sem_open("/sem_sornet", 0);
    const size_t before = requests_logged(file, name);
    test_support::Child req(args);
    test_support::wait_until([&] { return !req.running() || request_posted(sem, file, name, before); },
                             std::chrono::seconds(10));
    if (sem != SEM_FAILED) sem_close(sem);
    link_test::LinkTimeRuns run(pump, req.pid());
    done = req.finish(std::chrono::seconds(limit_s + 10));
  }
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
