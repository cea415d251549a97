// A run of transfers over a noisy line: bytes flipped, dropped and repeated in both directions.
// Every transfer ends either with the file byte-identical at the datalogger and status 0, or with
// a failure status and no file stored as complete; sornet stays up throughout. Each lost or spoilt
// frame costs a response time-out, shortened here to its least (2 s armed, about 1 s waited); the
// tally is printed. Labelled "soak": ./run test --soak runs it, the default suite does not.
#include <cstdio>

#include "transfer_env.h"

using namespace transfer_test;

namespace {

TEST(TransferSoakTest, NoisyLine) {
  base_settings();
  dl::Options opt;
  opt.noise_flip = 2e-5;
  opt.noise_drop = 2e-5;
  opt.noise_dup = 5e-6;
  opt.noise_seed = 20261215;
  Link link(opt, {"ORVA_TEST_RESPONSE_TIMEOUT_S=2"});
  ASSERT_TRUE(link.started());
  constexpr int kFiles = 20;
  std::mt19937 sizes(7);
  int delivered = 0, failed = 0;
  size_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    const size_t size = 20000 + sizes() % 180001;  // 20 to 200 kB
    const std::string leaf = "soak" + std::to_string(i) + ".jpg";
    const std::string file = make_file(leaf, size, static_cast<unsigned>(i + 1));
    const Outcome o = request(file, leaf, 300);
    const std::string stored = store_dir() + "/0002_" + leaf;
    if (o.exit == 0) {
      ++delivered;
      bytes += size;
      EXPECT_EQ(link_test::read_file(stored), link_test::read_file(file)) << leaf;
    } else {
      ++failed;
      EXPECT_EQ(o.exit, 3) << leaf << ": " << o.out;
      EXPECT_EQ(::access(stored.c_str(), F_OK), -1) << leaf << " failed but was stored as complete";
    }
    ASSERT_TRUE(link.running()) << "sornet ended during " << leaf;
  }
  link.stop_pump();
  const dl::NoiseTally& t = link.logger().noise();
  std::printf("soak: %d of %d transfers delivered identical (%zu bytes), %d failed; line: %llu bytes, %llu flipped, "
              "%llu dropped, %llu duplicated\n",
              delivered, kFiles, bytes, failed, static_cast<unsigned long long>(t.bytes),
              static_cast<unsigned long long>(t.flipped), static_cast<unsigned long long>(t.dropped),
              static_cast<unsigned long long>(t.duplicated));
  // The noise must have reached the line, or this run proved nothing about it.
  EXPECT_GT(t.flipped + t.dropped + t.duplicated, 0u);
  EXPECT_EQ(delivered + failed, kFiles);
}

}  // namespace
