// A seeded traffic model of a busy datalogger at the field's time scale. It drives the real sornet
// in a simulated camera whose monotonic clock it drives itself (tests/support/driven_clock.h): the
// line's time is counted at its baud rate, and the camera's time-outs, configuration periods and
// please-waits run out on that clock, so hours of the link's time pass in seconds. At random moments
// it sends every message the camera answers or must ignore, while system_server requests transfers
// of pictures of field size that the model answers with the datalogger's faults mixed in; it
// commits settings, stops the camera with SIGTERM and starts it again. Every frame the camera sends
// is checked as it arrives against what the model expects of it, each transfer's outcome against
// the model's prediction, and every restart against the commit that asked for it.
//
// A seed starts the model's draws; the camera's threads still run in real time between the model's
// steps, and what they did decides which draw comes next (the broadcasts sent before sornet's
// first hello already differ), so a replay starts alike but may part from the failing run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace traffic {

struct Config {
  uint64_t seed = 1;
  int actions = 40;                  // random messages and transfer requests in one run
  size_t min_picture = 100 * 1024;   // the pictures' sizes, bytes
  size_t max_picture = 1024 * 1024;
};

// What a run did, by kind.
struct Tally {
  std::map<std::string, uint64_t> sent;    // messages the model sent
  std::map<std::string, uint64_t> faults;  // fault answers the model gave
  std::map<int, uint64_t> statuses;        // transfer statuses system_server got
  uint64_t transfers = 0, bytes_delivered = 0, chunks = 0;
  uint64_t restarts = 0, stops = 0, commits = 0;
  int64_t link_ns = 0;                     // the link's time the run covered
  void add(const Tally& o);
  std::string text() const;
};

struct Result {
  bool ok = true;
  std::string failure;  // the first invariant broken, with the model's recent trace
  Tally tally;
};

// One run inside the running simulated camera: starts sornet on a fresh serial pty and a driven
// clock, drives it for cfg.actions actions, checks the end state and stops it.
Result run(const Config& cfg);

}  // namespace traffic
