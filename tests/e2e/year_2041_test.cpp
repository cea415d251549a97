// The camera past 2038: a datalogger whose clock says 2041 sets the camera's clock through a
// transfer's synchronisation; then the picture's EXIF date, the link's date settings and the log's
// stamps say 2041, and the exposure wait and the next transfer work. Its point is the camera's
// 32-bit build (64-bit time_t), run under the emulator.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "clock/camera_clock.h"
#include "common/sysinfo.h"
#include "tests/link/pumped_session.h"

namespace {

namespace cc = sim::camera_clock;
using link_test::Session;
using std::chrono::seconds;
using test_support::root;

constexpr int64_t k2041 = 2245752000;  // 2041-03-01 12:00:00 UTC

std::string status_of(test_support::Finished done) { return done.out; }

TEST(Year2041, DatesSayTheDataloggersYearAndEverythingWorks) {
  const char* clock = cc::path_from_env();
  ASSERT_NE(clock, nullptr) << "runs inside the simulated camera";
  ASSERT_TRUE(cc::set_offset(clock, 0));
  transfer_test::base_settings(1);
  dl::Options opt;
  opt.clock_offset = k2041 - cc::host_now_ns() / cc::kNsPerSec;
  Session link(opt);
  ASSERT_TRUE(link.ready());

  // A transfer, then the synchronisation with the datalogger's clock.
  const std::string first = transfer_test::make_file("first.jpg", 700);
  test_support::Child req = link_test::request_transfer(first, "first.jpg");
  EXPECT_EQ(status_of(link.finish(req)).rfind(transfer_test::status_line(0), 0), 0u);
  EXPECT_EQ(test_support::read_file(root() + "/var/clock").substr(0, 14), "2041-03-01 12:");
  int64_t now = 0;
  ASSERT_TRUE(cc::now_ns(clock, now));
  EXPECT_NEAR(static_cast<double>(now / cc::kNsPerSec), static_cast<double>(k2041), 300.0);

  // A picture: the exposure settles (not yet settled when it starts) and the EXIF date is 2041's.
  sysinfo_local_t* sl = test_support::attach<sysinfo_local_t>(kSysinfoLocalKey);
  ASSERT_NE(sl, nullptr);
  sl->exposure_done = 0;
  sl->exposure_stable = 0;
  ASSERT_EQ(test_support::run({"orva-capparam", "0"}).status, 0);
  test_support::wait_log_queue_drained();
  const std::streamoff log_from = test_support::file_size(test_support::log_path());
  const std::string picture = root() + "/pictures/y2041.jpg";
  const auto shot = test_support::run({"snapwright", "-q", "90", "-f", picture}, {}, seconds(300));
  EXPECT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(sl->exposure_stable, 1) << "the exposure wait ended before the exposure settled";
  shmdt(sl);
  const std::string jpeg = test_support::read_file(picture);
  const std::string head = jpeg.substr(0, std::min<size_t>(jpeg.size(), 65536));
  EXPECT_NE(head.find("2041:03:01 12:"), std::string::npos) << "no EXIF date of 2041";

  // The log's stamps: the log process dates each line by the record's time of sending.
  ASSERT_TRUE(test_support::wait_until([&] {
    return test_support::read_file(test_support::log_path(), log_from).find("application terminated") !=
           std::string::npos;
  }));
  const std::string log = test_support::read_file(test_support::log_path(), log_from);
  const size_t at = log.find("snapwright");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t line = log.rfind('\n', at);
  EXPECT_EQ(log.substr(line == std::string::npos ? 0 : line + 1, 10), "Mar  1 12:") << log;

  // The picture goes to the datalogger whole.
  req = link_test::request_transfer(picture, "y2041.jpg");
  EXPECT_EQ(status_of(link.finish(req)).rfind(transfer_test::status_line(0), 0), 0u);
  EXPECT_EQ(test_support::read_file(transfer_test::store_dir() + "/0002_y2041.jpg"), jpeg);

  // The date settings (400 year, 401 month, 402 day), filled from the camera's clock when a
  // configuration period opens: a short get-settings frame for 400 to 402.
  link.logger().send_wire(dl::wire({0xF0, 15, 56, 0, 0, 0x01, 0x90, 0x01, 0x92}));
  const auto reply = link.logger().wait_for(
      [](const dl::Frame& r) { return r.signature_ok && r.bytes.size() > 2 && r.bytes[1] == (15 | 0x80); },
      seconds(20));
  ASSERT_TRUE(reply.has_value());
  auto value = [&](uint16_t id) -> int {
    const std::vector<uint8_t>& b = reply->bytes;
    for (size_t i = 0; i + 6 <= b.size(); ++i)
      if (b[i] == (id >> 8) && b[i + 1] == (id & 0xFF) && b[i + 2] == 0 && b[i + 3] == 2) return b[i + 4] << 8 | b[i + 5];
    return -1;
  };
  EXPECT_EQ(value(400), 2041);
  EXPECT_EQ(value(401), 3);
  EXPECT_EQ(value(402), 1);
  ASSERT_TRUE(cc::set_offset(clock, 0));
}

}  // namespace
