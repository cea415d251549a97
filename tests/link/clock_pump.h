// The link's time for a whole sornet on a serial line whose far end the test serves itself: sornet
// (started after the pump) waits on a driven clock, and the thread that serves the datalogger moves
// that clock to sornet's next wake whenever nothing is left to do at the present time. Time-outs of
// seconds or minutes then pass in milliseconds, and never under a frame that is on its way.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "tests/support/driven_clock.h"

namespace link_test {

class ClockPump {
 public:
  using RealClock = std::chrono::steady_clock;

  // master: the datalogger's end of the line, slave: sornet's (bytes unread on either are on their way).
  ClockPump(int master, int slave) : master_(master), slave_(slave) {}
  bool ok() const { return clock_.ok(); }
  test_support::DrivenClock& clock() { return clock_; }
  // The link's time, in seconds since the clock's start.
  double seconds() const { return static_cast<double>(clock_.now_ns()) / 1e9; }

  void watch(pid_t pid) { pid_.store(pid); }
  // Time moves only while at least one hold is let go: between the test's own steps the link's time
  // stands still, however long the test takes in real time.
  void let_run(bool on) { running_.fetch_add(on ? 1 : -1); }
  bool running() const { return running_.load() > 0; }
  // The program that waits for the request in hand (system_server's requester), 0 for none: while
  // it is awake (it has its status and prints it, or ends) the link's time stands still, as it
  // acts at the present moment. Under AddressSanitizer its leak check at exit alone took long
  // enough for tens of seconds of the link's time to pass.
  void hold_while_awake(pid_t requester) { requester_.store(requester); }

  // Tells the waiters that the line has new input (after the datalogger wrote).
  void input_written() { clock_.poke(); }

  // Call from the thread that serves the datalogger, after it has handled all it read: moves the
  // clock when sornet rests. True when time moved.
  bool step() {
    const pid_t pid = pid_.load();
    if (pid <= 0 || !running()) return false;
    if (!moved()) tell_stall(pid);
    if (const pid_t r = requester_.load(); r > 0 && test_support::DrivenClock::awake(r)) return false;
    const uint64_t wakes = clock_.wakes(pid);
    const bool resting = clock_.quiescent(pid, 1);
    if (!resting) return step_past_blocked(pid);
    blocked_since_.reset();
    int to_camera = 0, from_camera = 0;
    ioctl(slave_, FIONREAD, &to_camera);
    ioctl(master_, FIONREAD, &from_camera);
    // Input for sornet holds the clock only while a thread of it polls the line: one that sleeps
    // (between two reads) takes it when its sleep ends, which the clock must reach. Looked at again:
    // a thread that woke meanwhile may have written after the counts were taken.
    if ((to_camera != 0 && clock_.polling(pid)) || from_camera != 0 || clock_.wakes(pid) != wakes ||
        !clock_.quiescent(pid, 1))
      return false;
    const int64_t next = clock_.next_wake(pid);
    if (next == INT64_MAX) return false;
    clock_.advance_to(next > clock_.now_ns() ? next : clock_.now_ns() + 1);
    return true;
  }

 private:
  // Whether the clock moved since the last look, or nobody pumped for a while (the test was busy
  // elsewhere); a stall is told once, for a failure's diagnosis.
  bool moved() {
    const int64_t t = clock_.now_ns();
    const auto now = RealClock::now();
    const bool pumped = now - last_look_ < std::chrono::seconds(1);
    last_look_ = now;
    if (t != last_ns_ || !pumped) {
      last_ns_ = t;
      stall_from_ = now;
      stall_told_ = false;
      return true;
    }
    return now - stall_from_ < std::chrono::seconds(10);
  }
  void tell_stall(pid_t pid) {
    if (stall_told_) return;
    stall_told_ = true;
    int to_camera = 0, from_camera = 0;
    ioctl(slave_, FIONREAD, &to_camera);
    ioctl(master_, FIONREAD, &from_camera);
    std::fprintf(stderr, "the link's clock stood still 10 s of real time (%d bytes unread by sornet, %d by the datalogger): %s\n",
                 to_camera, from_camera, clock_.describe(pid).c_str());
  }

  // A thread blocked in the kernel on another that waits on the clock (a join, a lock) rests too
  // once it has stayed so a while: time then moves in steps of 10 ms.
  bool step_past_blocked(pid_t pid) {
    if (!clock_.quiescent(pid, 1, true)) {
      blocked_since_.reset();
      return false;
    }
    const auto now = RealClock::now();
    if (!blocked_since_) blocked_since_ = now;
    if (now - *blocked_since_ < std::chrono::milliseconds(100)) return false;
    blocked_since_ = now;
    clock_.advance_to(clock_.now_ns() + 10000000);
    return true;
  }

  int master_, slave_;
  test_support::DrivenClock clock_;
  std::atomic<pid_t> pid_{0};
  std::atomic<int> running_{0};
  std::atomic<pid_t> requester_{0};
  std::optional<RealClock::time_point> blocked_since_;
  int64_t last_ns_ = -1;
  RealClock::time_point stall_from_{}, last_look_{};
  bool stall_told_ = false;
};

// Lets the link's time run for the scope's life; with a requester, only while it sleeps waiting.
class LinkTimeRuns {
 public:
  explicit LinkTimeRuns(ClockPump* pump, pid_t requester = 0) : pump_(pump) {
    if (pump_ == nullptr) return;
    if (requester > 0) pump_->hold_while_awake(requester);
    pump_->let_run(true);
  }
  ~LinkTimeRuns() {
    if (pump_ == nullptr) return;
    pump_->let_run(false);
    pump_->hold_while_awake(0);
  }
  LinkTimeRuns(const LinkTimeRuns&) = delete;
  LinkTimeRuns& operator=(const LinkTimeRuns&) = delete;

 private:
  ClockPump* pump_;
};

}  // namespace link_test
