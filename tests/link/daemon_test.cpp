// sornet as a process in the simulated camera, driven over its serial pty by the simulated
// datalogger: variables reach the shared records and FRAM, and frames that must be ignored are.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "common/sysinfo.h"
#include "sim_env.h"

using namespace link_test;
using namespace std::chrono;

namespace {

constexpr uint16_t kSecurity = 0x1234;
int g_master = -1;
int g_slave = -1;
test_support::Child g_sornet;
sysinfo_t* g_sys = nullptr;
sysinfo_local_t* g_local = nullptr;

bool is_type(const dl::Frame& f, uint8_t type) { return f.signature_ok && f.header().msg_type == type; }

class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetsecuritycode), kSecurity));
    ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 2));
    g_master = make_serial_line("ttyS1", g_slave);
    ASSERT_GE(g_master, 0);
    g_sornet = test_support::Child({"sornet"}, test_support::Spawn::daemon());
    ASSERT_TRUE(g_sornet.started()) << g_sornet.error();
    g_sys = attach<sysinfo_t>(kSysinfoKey);
    g_local = attach<sysinfo_local_t>(kSysinfoLocalKey);
    ASSERT_NE(g_sys, nullptr);
    ASSERT_NE(g_local, nullptr);
    // Ready when it answers a broadcast with its hello request.
    dl::Options opt;
    opt.security = kSecurity;
    dl::Datalogger logger(g_master, opt);
    ASSERT_TRUE(logger.handshake(seconds(10)));
  }
  static void TearDownTestSuite() {
    // SIGTERM ends it through its own exit path, holding no simulated device.
    EXPECT_EQ(g_sornet.stop(), 0);
    EXPECT_EQ(test_support::open_at_exit(g_sornet.pid()), "");
  }
  dl::Datalogger logger(dl::Options o = {}) {
    o.security = kSecurity;
    return dl::Datalogger(g_master, o);
  }
};

TEST_F(DaemonTest, GpsLatitudeReachesSysinfoAndFram) {
  auto dlg = logger();
  dlg.set_variable("Public", "ORVAGPSLatitude", *dl::parse_value("f:-33.8571"));
  auto reply = dlg.wait_for([](const dl::Frame& f) { return is_type(f, 155); }, seconds(10));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body(), std::vector<uint8_t>{0});
  EXPECT_EQ(g_sys->gps_latitude, -33.8571);
  // Stored on FRAM before the reply was sent.
  EXPECT_EQ(fram_get<double>(offsetof(sysinfo_t, gps_latitude)), -33.8571);
}

TEST_F(DaemonTest, DribbledMessageIsAssembled) {
  dl::Options o;
  o.dribble = true;
  auto dlg = logger(o);
  dlg.set_variable("Public", "ORVAStillBanner2", *dl::parse_value("S:Mast 3 south"));
  auto reply = dlg.wait_for([](const dl::Frame& f) { return is_type(f, 155); }, seconds(10));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body(), std::vector<uint8_t>{0});
  EXPECT_EQ(field_text(g_local->still_banner2), "Mast 3 south");
}

// Each of these must change nothing and get no reply: the request sent after it is the first one
// answered, since the camera handles frames in order.
TEST_F(DaemonTest, IgnoredFrames) {
  struct Case {
    const char* legend;
    bool corrupt;
    uint16_t security;
    const char* log;  // what the camera logs about it, if anything
  };
  const Case cases[] = {
      {"bad signature", true, kSecurity, "Received invalid Sornet packet"},
      {"other security code", false, kSecurity ^ 0xFF, nullptr},
  };
  for (const Case& c : cases) {
    const uint8_t before = g_local->defroster;
    dl::Options o;
    o.corrupt_signature = c.corrupt;
    auto bad = logger(o);
    bad.set_variable("Public", "ORVADefroster", *dl::parse_value(before ? "b:0" : "b:1"), c.security);
    auto good = logger();
    good.request(0, 7, {});
    // A late hello request left from the start-up broadcasts is not an answer.
    auto first = good.wait_for([](const dl::Frame& f) { return f.signature_ok && f.header().msg_type != 9; },
                               seconds(10));
    ASSERT_TRUE(first.has_value()) << c.legend;
    EXPECT_EQ(first->header().msg_type, 135) << c.legend;
    EXPECT_EQ(g_local->defroster, before) << c.legend;
    if (c.log) {
      EXPECT_TRUE(wait_for_log(c.log)) << c.legend;
      // The frame's bytes as received follow in hexadecimal (the corrupted first byte included).
      EXPECT_TRUE(wait_for_log(" a1 02 00 01 10 02 00 01 1b")) << c.legend;
    }
  }
}

}  // namespace
