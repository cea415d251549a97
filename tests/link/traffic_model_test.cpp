// The seeded traffic model of a busy datalogger against the real sornet (tests/link/traffic_model.h).
// A failing run prints its seed; ORVA_TRAFFIC_SEED=N replays that one seed alone, with the picture
// sizes of the test it failed in. The soak runs ORVA_TRAFFIC_SOAK_SEEDS seeds (from
// ORVA_TRAFFIC_SOAK_FIRST, 1000 by default) and prints its tally; CTest runs it as tests of their own,
// each naming itself in ORVA_TRAFFIC_SOAK_TEST for the replay line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "traffic_model.h"

namespace {

// The fixed seeds send pictures at the small end of the field's sizes, the soak the whole range.
traffic::Config config(uint64_t seed, int actions, size_t max_picture) {
  traffic::Config c;
  c.seed = seed;
  c.actions = actions;
  c.max_picture = max_picture;
  return c;
}

std::vector<uint64_t> seeds_or(std::vector<uint64_t> fixed) {
  if (const char* s = std::getenv("ORVA_TRAFFIC_SEED")) return {std::strtoull(s, nullptr, 0)};
  return fixed;
}

constexpr int kActions = 60;

// Seeds run one after another in the one simulated camera; the first that fails ends the run, as
// what it left behind (a request system_server still waits on) could spoil the next.
void run_seeds(const std::vector<uint64_t>& seeds, size_t max_picture, const char* test) {
  traffic::Tally all;
  size_t ran = 0;
  for (uint64_t seed : seeds) {
    const traffic::Result r = traffic::run(config(seed, kActions, max_picture));
    all.add(r.tally);
    ++ran;
    if (!r.ok) {
      ADD_FAILURE() << r.failure << "replay: ORVA_TRAFFIC_SEED=" << seed << " ctest -R '^" << test << "$'";
      break;
    }
  }
  std::printf("traffic model, %zu seeds:\n%s\n", ran, all.text().c_str());
}

TEST(TrafficModel, FixedSeeds) { run_seeds(seeds_or({1, 2, 3, 4}), 200 * 1024, "link_traffic_model_test"); }

TEST(TrafficModel, Soak) {
  const char* n = std::getenv("ORVA_TRAFFIC_SOAK_SEEDS");
  ASSERT_NE(n, nullptr) << "ORVA_TRAFFIC_SOAK_SEEDS names how many seeds the soak runs";
  const char* first_s = std::getenv("ORVA_TRAFFIC_SOAK_FIRST");
  const uint64_t first = first_s != nullptr ? std::strtoull(first_s, nullptr, 0) : 1000;
  std::vector<uint64_t> seeds;
  for (uint64_t i = 0; i < std::strtoull(n, nullptr, 0); ++i) seeds.push_back(first + i);
  if (std::getenv("ORVA_TRAFFIC_SEED") != nullptr) seeds = seeds_or({});
  const char* test = std::getenv("ORVA_TRAFFIC_SOAK_TEST");
  run_seeds(seeds, 1024 * 1024, test != nullptr ? test : "link_traffic_soak_1000");
}

}  // namespace
