// A seeded traffic model of a busy datalogger. It drives the real sornet in a simulated camera: at
// random moments it sends every message the camera answers or must ignore, while system_server
// requests transfers that the model answers with the datalogger's faults mixed in. Every frame the
// camera sends is checked as it arrives against what the model expects of it (replies to the
// model's own requests, hello requests after broadcasts, file-sends of the running transfer, clock
// requests after it), and each transfer's outcome against the model's prediction.
//
// A seed fixes every choice the model makes; the camera's timing is real, so a replay makes the
// same choices, not the same interleaving byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace traffic {

struct Config {
  uint64_t seed = 1;
  int actions = 40;                 // random messages and transfer requests in one run
  unsigned response_timeout_ms = 3000;  // the camera's, as the run sets it up
  std::vector<std::string> sornet_env;  // extra environment for sornet
};

// What a run did, by kind.
struct Tally {
  std::map<std::string, uint64_t> sent;    // messages the model sent
  std::map<std::string, uint64_t> faults;  // fault answers the model gave
  std::map<int, uint64_t> statuses;        // transfer statuses system_server got
  uint64_t transfers = 0, bytes_delivered = 0, chunks = 0;
  void add(const Tally& o);
  std::string text() const;
};

struct Result {
  bool ok = true;
  std::string failure;  // the first invariant broken, with the model's recent trace
  Tally tally;
};

// One run inside the running simulated camera: starts sornet on a fresh serial pty, drives it for
// cfg.actions actions, checks the end state and stops it.
Result run(const Config& cfg);

}  // namespace traffic
