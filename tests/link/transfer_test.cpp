// Pictures sent to the datalogger by the whole programs: sornet's transfer worker and state machine,
// the stand-in system_server's request and the simulated datalogger. Files arrive byte-identical
// under the remote name; each answer of the datalogger ends with its status value and log lines.
#include <sys/socket.h>
#include <sys/un.h>

#include "transfer_env.h"

using namespace transfer_test;

namespace {

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { base_settings(); }
};

TEST_F(TransferTest, FilesArriveIdentical) {
  struct Case {
    const char* legend;
    size_t size;
    std::string name;    // as system_server gives it
    std::string remote;  // as the datalogger stores it
  };
  const std::string long_tail(60, 'x');
  const Case cases[] = {
      {"empty file: one message, no data", 0, "empty.jpg", "0002_empty.jpg"},
      {"one short chunk", 255, "p255.jpg", "0002_p255.jpg"},
      {"one full chunk and an empty last one", 256, "p256.jpg", "0002_p256.jpg"},
      {"two full chunks", 512, "p512.jpg", "0002_p512.jpg"},
      {"many chunks", 100000, "p100000.jpg", "0002_p100000.jpg"},
      {"name with spaces, after its last slash", 700, "pics/day 1/pic 1.jpg", "0002_pic 1.jpg"},
      {"name cut to its last 54 characters", 300, long_tail + "abcdef.jpg", "0002_" + (long_tail + "abcdef.jpg").substr(16)},
  };
  Link link({}, {}, Time::link);
  ASSERT_TRUE(link.started());
  for (const Case& c : cases) {
    const std::string file = make_file("f" + std::to_string(c.size), c.size, static_cast<unsigned>(c.size));
    const Outcome o = request(file, c.name);
    EXPECT_EQ(o.exit, 0) << c.legend << ": " << o.out;
    EXPECT_EQ(o.out.rfind(status_line(0), 0), 0u) << c.legend << ": " << o.out;
    EXPECT_EQ(link_test::read_file(store_dir() + "/" + c.remote), link_test::read_file(file)) << c.legend;
    EXPECT_NE(link_log().find("SORNET: File transfered successfully"), std::string::npos) << c.legend;
  }
  // A 512-byte file ends with an empty chunk at offset 512 that closes it.
  bool empty_close = false;
  for (const std::string& e : link.events())
    empty_close |= e.find("name=0002_p512.jpg offset=512 length=0 close=1") != std::string::npos;
  EXPECT_TRUE(empty_close);
  EXPECT_TRUE(link.running());
}

// Each answer of the datalogger that ends a transfer early, with the status system_server gets and
// what the link log file and the camera's log say.
TEST_F(TransferTest, DataloggerAnswersEndWithTheirStatus) {
  struct Case {
    const char* legend;
    void (*fault)(dl::Options&);
    int status;
    const char* link_log;  // in the link log file
    const char* log;       // in the camera's log
    size_t messages;       // file-send messages the datalogger received
  };
  const Case cases[] = {
      {"full six times", [](dl::Options& o) { o.full_answers = 6; }, 9, "Remote logger is full",
       "Abort sornet transfer, logger full|Error sending file 40", 6},
      {"an error code", [](dl::Options& o) { o.error_code = 7; }, 5, "SORNET: File Transfer Failed Error 3",
       "File download response code 7", 1},
      {"close frames past the restart limit", [](dl::Options& o) { o.close_mid = 6; }, 5,
       "SORNET: File Transfer Failed Error 3", "File download error", 12},
  };
  for (const Case& c : cases) {
    dl::Options opt;
    c.fault(opt);
    Link link(opt, {}, Time::link);
    ASSERT_TRUE(link.started()) << c.legend;
    const std::string file = make_file("fault.jpg", 1000);
    const Outcome o = request(file, "fault.jpg");
    EXPECT_EQ(o.exit, 3) << c.legend;
    EXPECT_EQ(o.out.rfind(status_line(c.status), 0), 0u) << c.legend << ": " << o.out;
    EXPECT_NE(link_log().find(c.link_log), std::string::npos) << c.legend << ": " << link_log();
    EXPECT_TRUE(wait_for_log(c.log)) << c.legend;
    size_t sent = 0;
    for (const std::string& e : link.events()) {
      sent += e.rfind("rx file-send", 0) == 0;
      // Never a chunk under an offset not its own.
      EXPECT_EQ(e.find("file broken"), std::string::npos) << c.legend << ": " << e;
    }
    EXPECT_EQ(sent, c.messages) << c.legend;
    EXPECT_EQ(::access((store_dir() + "/0002_fault.jpg").c_str(), F_OK), -1) << c.legend;
    EXPECT_TRUE(link.running()) << c.legend;
  }
}

TEST_F(TransferTest, CloseFrameInsideTheFileRestartsItFromTheStart) {
  dl::Options opt;
  opt.close_mid = 1;
  Link link(opt, {}, Time::link);
  ASSERT_TRUE(link.started());
  const std::string file = make_file("restart.jpg", 1000);
  const Outcome o = request(file, "restart.jpg");
  EXPECT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(link_test::read_file(store_dir() + "/0002_restart.jpg"), link_test::read_file(file));
  EXPECT_TRUE(wait_for_log("File download restart"));
  // Offsets 0, 256 (answered with the close frame), then 0 again.
  std::vector<std::string> offsets;
  for (const std::string& e : link.events()) {
    const size_t at = e.find(" offset=");
    if (e.rfind("rx file-send", 0) == 0 && at != std::string::npos) offsets.push_back(e.substr(at + 8, e.find(' ', at + 8) - at - 8));
  }
  ASSERT_GE(offsets.size(), 3u);
  EXPECT_EQ(offsets[0], "0");
  EXPECT_EQ(offsets[1], "256");
  EXPECT_EQ(offsets[2], "0");
}

// Neither case uses the link: a file that is not there, and a path that exists but does not open.
TEST_F(TransferTest, FilesThatCannotBeReadFailWithoutStrayChunks) {
  Link link({}, {}, Time::link);
  ASSERT_TRUE(link.started());
  // A good transfer first, so a stale chunk would be there to resend.
  const std::string good = make_file("good.jpg", 300);
  ASSERT_EQ(request(good, "good.jpg").exit, 0);
  const size_t before = link.event_count();

  Outcome o = request(link_test::root() + "/pictures/missing.jpg", "missing.jpg");
  EXPECT_EQ(o.out.rfind(status_line(3), 0), 0u) << o.out;
  EXPECT_EQ(link.event_count(), before) << "the datalogger heard something";

  // A socket: it has a status, but opening it for reading fails.
  const std::string sock_path = link_test::root() + "/pictures/socket.jpg";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  o = request(sock_path, "socket.jpg");
  ::close(s);
  EXPECT_EQ(o.out.rfind(status_line(5), 0), 0u) << o.out;
  EXPECT_TRUE(wait_for_log("SORNET: Error couldn't open .*socket.jpg for reading"));
  EXPECT_EQ(link.event_count(), before) << "a chunk was sent for a file that did not open";
  EXPECT_TRUE(link.running());
}

}  // namespace

namespace {

// A transfer requested while a configuration period is open: the worker's settings reload must not
// replace the image the period is editing (its changes were lost, and a commit would have stored
// the old ones).
TEST(TransferDuringConfigurationTest, PeriodKeepsItsChanges) {
  base_settings();
  int slave = -1;
  const int master = link_test::make_serial_line("ttyS1", slave);
  ASSERT_GE(master, 0);
  std::filesystem::create_directories(store_dir());
  test_support::Child sornet({"sornet"}, test_support::Spawn::daemon());
  dl::Options opt;
  opt.store_dir = store_dir();
  dl::Datalogger d(master, opt);
  ASSERT_TRUE(d.handshake(std::chrono::seconds(10)));
  // Short configuration frames for setting 31, an opaque two-byte setting; the reply's body.
  auto config = [&](uint8_t type, std::vector<uint8_t> fields) -> std::vector<uint8_t> {
    std::vector<uint8_t> f{0xF0, type, static_cast<uint8_t>(type + 40), 0, 0};
    f.insert(f.end(), fields.begin(), fields.end());
    d.send_wire(dl::wire(f));
    auto reply = d.wait_for([&](const dl::Frame& r) { return r.signature_ok && r.bytes[1] == (type | 0x80); },
                            std::chrono::seconds(10));
    if (!reply) return {};
    return std::vector<uint8_t>(reply->bytes.begin() + 3, reply->bytes.end() - 2);
  };
  ASSERT_EQ(config(16, {0x00, 0x1F, 0x00, 0x02, 0x12, 0x34}), (std::vector<uint8_t>{0x01, 0x00, 0x1F, 0x01}));

  const std::string file = make_file("period.jpg", 600);
  test_support::Child req({"system_server", "--request-transfer", file, "period.jpg", "--timeout", "120"});
  ASSERT_TRUE(link_test::wait_for_log("SORNET: Transfering file"));
  const std::vector<uint8_t> got = config(15, {0x00, 0x1F, 0x00, 0x1F});
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], 0x12);
  EXPECT_EQ(got[got.size() - 1], 0x34);

  // The period closed, the transfer goes through.
  ASSERT_EQ(config(19, {5}), (std::vector<uint8_t>{4}));
  while (req.running()) d.pump(std::chrono::milliseconds(50));
  const test_support::Finished done = req.finish();
  EXPECT_EQ(done.out.rfind(status_line(0), 0), 0u) << done.out;
  EXPECT_EQ(link_test::read_file(store_dir() + "/0002_period.jpg"), link_test::read_file(file));
  sornet.stop();
  ::close(master);
  ::close(slave);
}

}  // namespace
