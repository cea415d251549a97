// A whole sornet on a fresh serial line with the simulated datalogger pumped by the test itself, so
// that the test acts between two frames; for the tests that step the camera's clock mid-activity.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transfer_env.h"

namespace link_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// sornet on a fresh line, and the datalogger pumped by the test itself, so that it acts between
// two frames; every event of the datalogger is kept with the moment it happened. On the link's own
// time (transfer_test::Time::link) the clock moves only while the test pumps, and the moments are
// the link's.
class Session {
 public:
  explicit Session(dl::Options opt, std::vector<std::string> env = {},
                   transfer_test::Time time = transfer_test::Time::host) {
    std::filesystem::create_directories(transfer_test::store_dir());
    opt.store_dir = transfer_test::store_dir();
    master_ = link_test::make_serial_line("ttyS1", slave_);
    if (master_ < 0) return;
    if (time == transfer_test::Time::link) {
      clock_ = std::make_unique<ClockPump>(master_, slave_);
      if (!clock_->ok()) return;
      clock_->let_run(true);
    }
    sornet_ = test_support::Child({"sornet"}, test_support::Spawn::daemon(std::move(env)));
    if (clock_) clock_->watch(sornet_.pid());
    d_ = std::make_unique<dl::Datalogger>(master_, opt);
    d_->on_event = [this](const std::string& e) { events_.push_back({e, now()}); };
    ready_ = handshake();
  }
  ~Session() {
    if (clock_ && d_) {
      // sornet's stop waits on the link's time: the line is served and the clock moved meanwhile.
      std::atomic<bool> stopped{false};
      std::thread serve([&] {
        while (!stopped) turn();
      });
      EXPECT_EQ(sornet_.stop(), 0);
      stopped = true;
      serve.join();
    } else {
      EXPECT_EQ(sornet_.stop(), 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ready() const { return ready_; }
  dl::Datalogger& logger() { return *d_; }
  // The present moment in seconds: the link's, or the host's steady clock's.
  double now() const {
    if (clock_) return clock_->seconds();
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  }

  // Pumps until an event matching `pattern` happened after event number `from`; its moment. The
  // limit is in the session's time (and at most 90 s of real time on the link's).
  std::optional<double> until_event(const std::string& pattern, size_t from = 0, seconds limit = seconds(90)) {
    const std::regex re(pattern);
    const double end = now() + static_cast<double>(limit.count());
    const auto real_end = Clock::now() + seconds(90);
    for (size_t i = from;;) {
      for (; i < events_.size(); ++i)
        if (std::regex_search(events_[i].first, re)) return events_[i].second;
      if (now() > end || Clock::now() > real_end) return std::nullopt;
      turn();
    }
  }
  size_t event_count() const { return events_.size(); }
  void pump_for(seconds s) {
    const auto real_end = Clock::now() + s + seconds(30);
    for (const double end = now() + static_cast<double>(s.count()); now() < end && Clock::now() < real_end;) turn();
  }
  // Asks system_server for a transfer; on the link's time, returns once the request is posted, so
  // that sornet takes it at the present moment, and from then on the time stands still whenever
  // the requester is awake (once it has its status) until finish().
  test_support::Child request(const std::string& file, const std::string& name) {
    sem_t* sem = clock_ ? sem_open("/sem_sornet", 0) : SEM_FAILED;
    const size_t before = clock_ ? transfer_test::requests_logged(file, name) : 0;
    test_support::Child req({"system_server", "--request-transfer", file, name, "--timeout", "140"});
    if (clock_) {
      test_support::wait_until(
          [&] { return !req.running() || transfer_test::request_posted(sem, file, name, before); }, seconds(10));
      if (sem != SEM_FAILED) sem_close(sem);
      clock_->hold_while_awake(req.pid());
    }
    return req;
  }
  // Pumps while `req` runs; what it reported.
  test_support::Finished finish(test_support::Child& req) {
    const auto end = Clock::now() + seconds(150);
    while (req.running() && Clock::now() < end) turn();
    test_support::Finished done = req.finish(seconds(5));
    if (clock_) clock_->hold_while_awake(0);
    return done;
  }

 private:
  // One turn of the line: what arrived is answered; with nothing there, the link's time moves if
  // sornet rests.
  std::vector<dl::Frame> turn() {
    if (!clock_) return d_->pump(milliseconds(20));
    std::vector<dl::Frame> got = d_->pump(milliseconds(0));
    if (!got.empty()) {
      clock_->input_written();
    } else if (!clock_->step()) {
      usleep(100);
    }
    return got;
  }
  // Broadcasts every half second until sornet's hello request comes.
  bool handshake() {
    const auto real_end = Clock::now() + seconds(20);
    while (Clock::now() < real_end) {
      d_->broadcast();
      const double next = now() + 0.5;
      for (const auto real_next = Clock::now() + milliseconds(500); now() < next && Clock::now() < real_next;) {
        for (const dl::Frame& f : turn())
          if (f.signature_ok && f.header().hi_proto == 0 && f.header().msg_type == 9) return true;
      }
    }
    return false;
  }

  int master_ = -1, slave_ = -1;
  bool ready_ = false;
  std::unique_ptr<ClockPump> clock_;
  test_support::Child sornet_;
  std::unique_ptr<dl::Datalogger> d_;
  std::vector<std::pair<std::string, double>> events_;
};

inline test_support::Child request_transfer(const std::string& file, const std::string& name) {
  return test_support::Child({"system_server", "--request-transfer", file, name, "--timeout", "140"});
}

inline double seconds_between(double a, double b) { return b - a; }

}  // namespace link_test
