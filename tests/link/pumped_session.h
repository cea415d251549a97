// A whole sornet on a fresh serial line with the simulated datalogger pumped by the test itself, so
// that the test acts between two frames; for the tests that step the camera's clock mid-activity.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "transfer_env.h"

namespace link_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// sornet on a fresh line, and the datalogger pumped by the test itself, so that it acts between
// two frames; every event of the datalogger is kept with the moment it happened.
class Session {
 public:
  explicit Session(dl::Options opt, std::vector<std::string> env = {}) {
    std::filesystem::create_directories(transfer_test::store_dir());
    opt.store_dir = transfer_test::store_dir();
    master_ = link_test::make_serial_line("ttyS1", slave_);
    if (master_ < 0) return;
    sornet_ = test_support::Child({"sornet"}, test_support::Spawn::daemon(std::move(env)));
    d_ = std::make_unique<dl::Datalogger>(master_, opt);
    d_->on_event = [this](const std::string& e) { events_.push_back({e, Clock::now()}); };
    ready_ = d_->handshake(seconds(20));
  }
  ~Session() {
    EXPECT_EQ(sornet_.stop(), 0);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ready() const { return ready_; }
  dl::Datalogger& logger() { return *d_; }

  // Pumps until an event matching `pattern` happened after event number `from`; its moment.
  std::optional<Clock::time_point> until_event(const std::string& pattern, size_t from = 0,
                                               seconds limit = seconds(90)) {
    const std::regex re(pattern);
    const auto end = Clock::now() + limit;
    for (size_t i = from;; ) {
      for (; i < events_.size(); ++i)
        if (std::regex_search(events_[i].first, re)) return events_[i].second;
      if (Clock::now() > end) return std::nullopt;
      d_->pump(milliseconds(20));
    }
  }
  size_t event_count() const { return events_.size(); }
  void pump_for(seconds s) {
    for (const auto end = Clock::now() + s; Clock::now() < end;) d_->pump(milliseconds(20));
  }
  // Pumps while `req` runs; what it reported.
  test_support::Finished finish(test_support::Child& req) {
    const auto end = Clock::now() + seconds(150);
    while (req.running() && Clock::now() < end) d_->pump(milliseconds(20));
    return req.finish(seconds(5));
  }

 private:
  int master_ = -1, slave_ = -1;
  bool ready_ = false;
  test_support::Child sornet_;
  std::unique_ptr<dl::Datalogger> d_;
  std::vector<std::pair<std::string, Clock::time_point>> events_;
};

inline test_support::Child request_transfer(const std::string& file, const std::string& name) {
  return test_support::Child({"system_server", "--request-transfer", file, name, "--timeout", "140"});
}

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace link_test
