// File transfers that wait on sornet's response time-out (3 s at comm delay 0): answers that never
// come, come for the wrong offset, or a link that stays busy. sornet runs on the link's own time,
// moved whenever it rests, so its time-outs pass in milliseconds of real time.
#include <regex>

#include "transfer_env.h"

using namespace transfer_test;

namespace {

struct Sent {
  std::string offset, tran;
};

// The file-send messages the datalogger received, in order.
std::vector<Sent> file_sends(Link& link) {
  std::vector<Sent> out;
  static const std::regex re("^rx file-send .* offset=([0-9]+) .* tran=([0-9]+)$");
  for (const std::string& e : link.events()) {
    std::smatch m;
    if (std::regex_match(e, m, re)) out.push_back({m[1], m[2]});
  }
  return out;
}

class TransferTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { base_settings(); }
};

// A lost answer is made good by resending the same chunk under the same transaction number and
// offset; the file still arrives whole.
TEST_F(TransferTimeoutTest, UnansweredChunkIsResentAsItWas) {
  struct Case {
    const char* legend;
    void (*fault)(dl::Options&);
  };
  const Case cases[] = {
      {"dropped acknowledgement", [](dl::Options& o) { o.drop_acks = 1; }},
      {"acknowledgement for the wrong offset", [](dl::Options& o) { o.wrong_offset = 1; }},
  };
  for (const Case& c : cases) {
    dl::Options opt;
    c.fault(opt);
    Link link(opt, {}, Time::link);
    ASSERT_TRUE(link.started()) << c.legend;
    const std::string file = make_file("resent.jpg", 600);
    const Outcome o = request(file, "resent.jpg");
    EXPECT_EQ(o.exit, 0) << c.legend << ": " << o.out;
    EXPECT_EQ(link_test::read_file(store_dir() + "/0002_resent.jpg"), link_test::read_file(file)) << c.legend;
    const std::vector<Sent> sent = file_sends(link);
    ASSERT_EQ(sent.size(), 4u) << c.legend;  // 0, 0 again, 256, 512
    EXPECT_EQ(sent[1].offset, sent[0].offset) << c.legend;
    EXPECT_EQ(sent[1].tran, sent[0].tran) << c.legend;
    EXPECT_EQ(sent[2].offset, "256") << c.legend;
    EXPECT_TRUE(wait_for_log("Resend file packet")) << c.legend;
  }
}

TEST_F(TransferTimeoutTest, SixSilencesFailTheTransfer) {
  dl::Options opt;
  opt.silence = 6;
  Link link(opt, {}, Time::link);
  ASSERT_TRUE(link.started());
  const std::string file = make_file("silent.jpg", 600);
  const double asked = link.link_seconds();
  const Outcome o = request(file, "silent.jpg");
  EXPECT_EQ(o.out.rfind(status_line(5), 0), 0u) << o.out;
  // Six response time-outs of the link's time (each 2 to 3 s, as the timer is polled in seconds).
  EXPECT_GE(link.link_seconds() - asked, 12.0);
  EXPECT_LT(link.link_seconds() - asked, 30.0);
  EXPECT_TRUE(wait_for_log("File transfer timed out"));
  EXPECT_NE(link_log().find("Wait for response timeout"), std::string::npos);
  const std::vector<Sent> sent = file_sends(link);
  ASSERT_EQ(sent.size(), 6u);  // once and five resends
  for (const Sent& s : sent) EXPECT_TRUE(s.offset == "0" && s.tran == sent[0].tran);
  EXPECT_EQ(::access((store_dir() + "/0002_silent.jpg").c_str(), F_OK), -1);
  EXPECT_TRUE(link.running());
}

// A clock request the datalogger never answers keeps the link busy for six time-outs (18 s). The
// transfer before it gets 6 (its synchronisation did not finish in the wait), the next request 1
// (the link was not idle). The 2-minute waits are shortened to 4 s by the test switch.
TEST_F(TransferTimeoutTest, BusyLinkRefusesTheRequest) {
  base_settings(1);
  dl::Options opt;
  opt.answer_clock = false;
  Link link(opt, {"ORVA_TEST_LINK_WAIT_S=4"}, Time::link);
  ASSERT_TRUE(link.started());
  const std::string file = make_file("busy.jpg", 300);
  Outcome o = request(file, "busy.jpg");
  EXPECT_EQ(o.out.rfind(status_line(6), 0), 0u) << o.out;
  EXPECT_NE(link_log().find("SORNET: Sornet sync failed within 2 minutes"), std::string::npos);
  o = request(file, "busy2.jpg");
  EXPECT_EQ(o.out.rfind(status_line(1), 0), 0u) << o.out;
  EXPECT_NE(link_log().find("SORNET: Sornet not idle for last 2 minutes"), std::string::npos);
  EXPECT_EQ(::access((store_dir() + "/0002_busy2.jpg").c_str(), F_OK), -1);
  EXPECT_TRUE(link.running());
}

// Every clock request after a good transfer goes unanswered: the six time-outs (shortened by the
// test switch) end the synchronisation well inside the worker's 2-minute wait, and the request
// still gets 6, not 0.
TEST_F(TransferTimeoutTest, UnansweredClockSyncAfterATransferReportsSix) {
  base_settings(1);
  dl::Options opt;
  opt.answer_clock = false;
  Link link(opt, {"ORVA_TEST_RESPONSE_TIMEOUT_S=2"}, Time::link);
  ASSERT_TRUE(link.started());
  const std::string file = make_file("nosync.jpg", 300);
  const Outcome o = request(file, "nosync.jpg");
  EXPECT_EQ(o.out.rfind(status_line(6), 0), 0u) << o.out;
  EXPECT_TRUE(wait_for_log("File transfer timed out"));
  EXPECT_EQ(link_test::read_file(store_dir() + "/0002_nosync.jpg"), link_test::read_file(file));
  EXPECT_TRUE(link.running());
}

// The time limit of a transfer on RS-232 comes from the RS-232 baud index (1: factor 2), not the
// RS-485 one (0: factor 1): 1 KiB x 2 + 2 s, which a datalogger that never answers overruns.
TEST_F(TransferTimeoutTest, Rs232TimeLimitComesFromItsOwnBaudIndex) {
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs232baudrate), 1));
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs485baudrate), 0));
  dl::Options opt;
  opt.silence = 1000;
  Link link(opt, {"ORVA_TEST_TRANSFER_BASE_S=2"}, Time::link);
  ASSERT_TRUE(link.started());
  const std::string file = make_file("limit.jpg", 1024);
  const Outcome o = request(file, "limit.jpg");
  EXPECT_EQ(o.out.rfind(status_line(5), 0), 0u) << o.out;
  EXPECT_NE(link_log().find("SN_rs232baudrate = 1"), std::string::npos) << link_log();
  EXPECT_NE(link_log().find("SORNET: Transfer failed - File transfer didn't complete within 4d seconds"),
            std::string::npos)
      << link_log();
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs232baudrate), 0));
}

}  // namespace
