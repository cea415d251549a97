// sornet on the RS-485 port: every byte goes through the driver's private requests (the simulated
// driver holds written bytes until the transmit request), extensions refused by the driver are
// logged and the port used anyway, an out-of-table baud code opens at 115200 without a speed line,
// and the shutdown variable starts the shutdown sequence once the link is idle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/sysinfo.h"
#include "sim_env.h"

using namespace link_test;
using namespace std::chrono;

namespace {

bool is_type(const dl::Frame& f, uint8_t type) { return f.signature_ok && f.header().msg_type == type; }

TEST(Rs485Test, LinkWorksThroughTheDriverRequests) {
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 1));
  ASSERT_TRUE(fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs485baudrate), 7));
  int slave = -1;
  int master = make_serial_line("ttyS0", slave);
  ASSERT_GE(master, 0);

  test_support::Child sornet({"sornet"}, test_support::Spawn::daemon({"ORVA_FAULTS=rs485.ext"}));
  ASSERT_TRUE(sornet.started()) << sornet.error();
  sysinfo_local_t* local = attach<sysinfo_local_t>(kSysinfoLocalKey);
  ASSERT_NE(local, nullptr);

  dl::Datalogger logger(master, dl::Options{});
  EXPECT_TRUE(logger.handshake(seconds(10)));
  logger.set_variable("Public", "ORVADefroster", *dl::parse_value("b:1"));
  auto reply = logger.wait_for([](const dl::Frame& f) { return is_type(f, 155); }, seconds(10));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body(), std::vector<uint8_t>{0});
  EXPECT_EQ(local->defroster, 1);

  EXPECT_TRUE(wait_for_log("SORNET Port == RS485 == /dev/ttyS0"));
  EXPECT_TRUE(wait_for_log("Sornet failed to activate driver extensions"));
  EXPECT_EQ(read_file(root() + "/var/log/messages").find("Opening RS485 port at"), std::string::npos);

  logger.set_variable("Public", "ORVAShutdown", *dl::parse_value("b:1"));
  ASSERT_TRUE(logger.wait_for([](const dl::Frame& f) { return is_type(f, 155); }, seconds(10)).has_value());
  EXPECT_TRUE(wait_for_log("Shutdown received"));
  EXPECT_TRUE(wait_for_log("Starting shutdown process"));
  EXPECT_TRUE(wait_for_log("shut down requested by client 6"));
  // Even waiting for the system to go down, SIGTERM ends it cleanly, the RS-485 device closed.
  EXPECT_EQ(sornet.stop(), 0);
  EXPECT_EQ(test_support::open_at_exit(sornet.pid()), "");
}

}  // namespace
