// The simulated RS-485 bus: every node hears every other node's bytes as sent and a plain node never
// its own; bytes that overlap on the line reach the listeners garbled, and so does what follows
// until the line has idled for a byte time; both senders' transmissions are recorded as collided;
// a pty node serves a program that knows only serial lines. The simulated RS-485 driver on an echo
// node detects a collision of its frame when its echo shows it, drops off the line and sends the
// whole frame again by itself, a bounded number of times; one its echo does not show goes unseen,
// but a request whose reply does not come in its reply window is sent again too.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "datalogger.h"
#include "platform/device.h"
#include "platform/rs485.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

int connect_node(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything that arrives until the line has been silent for `quiet`.
Bytes collect(int fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
  Bytes got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
    uint8_t buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.insert(got.end(), buf, buf + n);
  }
}

Bytes frame(uint8_t fill, size_t n) {
  Bytes b(n, fill);
  b.front() = b.back() = 0xBD;
  return b;
}

// The bus's record, its "tx" lines (it is complete once the bus has stopped).
std::vector<std::string> tx_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = test_support::read_file(path), line;
  for (char ch : text) {
    if (ch != '\n') {
      line += ch;
    } else {
      if (line.rfind("tx ", 0) == 0) lines.push_back(line);
      line.clear();
    }
  }
  return lines;
}

// tx START END NODE COLLIDED HEX [stopped]
std::string tx_field(const std::string& tx_line, int field) {
  size_t p = 0;
  for (int f = 0; f < field; ++f) p = tx_line.find(' ', p) + 1;
  return tx_line.substr(p, tx_line.find(' ', p) - p);
}
bool collided(const std::string& tx_line) { return tx_field(tx_line, 4) == "1"; }
bool stopped(const std::string& tx_line) { return tx_field(tx_line, 6) == "stopped"; }

std::string hex(const Bytes& b, size_t max) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
  }
  return out;
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = test_support::Child::start_ready({"orva-bus", "--dir", root_.path().string(), "--node", "a", "--node", "b",
                                             "--pty", "c", "--record", root_ / "record"},
                                            root_ / "ready");
    ASSERT_TRUE(bus_.started()) << bus_.error();
    a_ = connect_node(root_ / "a");
    b_ = connect_node(root_ / "b");
    c_ = ::open((root_ / "c").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
    ASSERT_GE(c_, 0);
    termios t{};
    tcgetattr(c_, &t);
    cfmakeraw(&t);
    tcsetattr(c_, TCSANOW, &t);
  }
  void TearDown() override {
    for (int fd : {a_, b_, c_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::vector<std::string> record() {
    bus_.stop();
    return tx_lines(root_ / "record");
  }

  test_support::ScratchRoot root_;
  test_support::Child bus_;
  int a_ = -1, b_ = -1, c_ = -1;
};

TEST_F(BusTest, EveryOtherNodeHearsAFrameAsSentAndTheSenderHearsNothing) {
  const Bytes f = frame(0x41, 300);
  ASSERT_EQ(::write(a_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  EXPECT_EQ(collect(b_), f);
  EXPECT_EQ(collect(c_), f);
  EXPECT_TRUE(collect(a_, std::chrono::milliseconds(50)).empty());
  // The pty node talks too.
  const Bytes g = frame(0x43, 20);
  ASSERT_EQ(::write(c_, g.data(), g.size()), static_cast<ssize_t>(g.size()));
  EXPECT_EQ(collect(a_), g);
  auto tx = record();
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_FALSE(collided(tx[0]));
  EXPECT_NE(tx[0].find(" a 0 bd4141"), std::string::npos) << tx[0];
  EXPECT_NE(tx[1].find(" c 0 bd4343"), std::string::npos) << tx[1];
}

TEST_F(BusTest, OverlappingFramesReachTheListenersGarbledAndAreRecordedAsCollided) {
  // 300 bytes take 26 ms at 115200 baud: the second starts well inside the first.
  const Bytes fa = frame(0x41, 300), fb = frame(0x42, 300);
  ASSERT_EQ(::write(a_, fa.data(), fa.size()), static_cast<ssize_t>(fa.size()));
  ASSERT_EQ(::write(b_, fb.data(), fb.size()), static_cast<ssize_t>(fb.size()));
  const Bytes heard = collect(c_);
  EXPECT_FALSE(heard.empty());
  // Neither frame reaches a listener intact, wherever it would sit in what was heard.
  EXPECT_EQ(std::search(heard.begin(), heard.end(), fa.begin(), fa.end()), heard.end());
  EXPECT_EQ(std::search(heard.begin(), heard.end(), fb.begin(), fb.end()), heard.end());
  auto tx = record();
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_TRUE(collided(tx[0])) << tx[0];
  EXPECT_TRUE(collided(tx[1])) << tx[1];
}

TEST_F(BusTest, AnOverlapLeavesFramingErrorsUntilTheLineIdlesForAByteTime) {
  // b starts 10 ms into a's 300 bytes (26 ms): a's tail and b's overlap, then b's tail follows
  // with no pause, then after a pause a frame from the pty.
  const Bytes fa = frame(0x41, 300), fb = frame(0x42, 300), fc = frame(0x43, 40);
  ASSERT_EQ(::write(a_, fa.data(), fa.size()), static_cast<ssize_t>(fa.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::write(b_, fb.data(), fb.size()), static_cast<ssize_t>(fb.size()));
  const Bytes heard = collect(a_);  // a hears b only after its own transmission
  // Before, b's tail reached a clean once a's transmission was over; now hardly a byte of it does.
  EXPECT_LT(std::count(heard.begin(), heard.end(), 0x42), 20) << hex(heard, 300);
  ASSERT_EQ(::write(c_, fc.data(), fc.size()), static_cast<ssize_t>(fc.size()));
  EXPECT_EQ(collect(a_), fc) << "the frame after an idle line was not heard whole";
}

TEST_F(BusTest, FramesOneAfterTheOtherArriveWhole) {
  const Bytes fa = frame(0x41, 100), fb = frame(0x42, 100);
  ASSERT_EQ(::write(a_, fa.data(), fa.size()), static_cast<ssize_t>(fa.size()));
  EXPECT_EQ(collect(c_), fa);
  ASSERT_EQ(::write(b_, fb.data(), fb.size()), static_cast<ssize_t>(fb.size()));
  EXPECT_EQ(collect(c_), fb);
  for (const auto& line : record()) EXPECT_FALSE(collided(line)) << line;
}

// The camera's driver on an echo node ("cam"), a node that talks without listening ("peer", its
// frame set off by the start of the camera's), and one that only listens ("ear"); a fresh bus and
// root for each case.
class EchoLine {
 public:
  void start(int detect_pct) {
    bus_ = test_support::Child::start_ready({"orva-bus", "--dir", root_.path().string(), "--echo-node", "cam", "--node",
                                             "peer", "--node", "ear", "--detect", std::to_string(detect_pct),
                                             "--record", root_ / "record"},
                                            root_ / "ready");
    ASSERT_TRUE(bus_.started()) << bus_.error();
    ASSERT_EQ(::symlink((root_ / "cam").c_str(), (root_ / "dev/ttyS0").c_str()), 0);
    cam = dev_open("/dev/ttyS0", O_RDWR | O_NONBLOCK);
    peer = connect_node(root_ / "peer");
    ear = connect_node(root_ / "ear");
    ASSERT_GE(cam, 0);
    ASSERT_GE(peer, 0);
    ASSERT_GE(ear, 0);
  }
  ~EchoLine() {
    if (cam >= 0) dev_close(cam);
    for (int fd : {peer, ear}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::vector<std::string> record() {
    bus_.stop();
    return tx_lines(root_ / "record");
  }

  // The peer answers the first `times` starts of the camera's frame (its opening bytes) with a
  // frame of its own at once: well inside the camera's frame, so the two collide.
  std::thread collide(int times, const Bytes& theirs) {
    return std::thread([this, times, theirs] {
      const Bytes head = {0xBD, 0x41, 0x41};
      Bytes heard;
      size_t from = 0;
      int left = times;
      while (left > 0 && !done) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        ssize_t n = ::read(peer, buf, sizeof buf);
        if (n <= 0) return;
        heard.insert(heard.end(), buf, buf + n);
        auto at = std::search(heard.begin() + static_cast<long>(from), heard.end(), head.begin(), head.end());
        if (at == heard.end()) continue;
        from = static_cast<size_t>(at - heard.begin()) + head.size();
        if (::write(peer, theirs.data(), theirs.size()) != static_cast<ssize_t>(theirs.size())) return;
        --left;
      }
    });
  }

  int cam = -1, peer = -1, ear = -1;
  std::atomic<bool> done{false};

 private:
  test_support::ScratchRoot root_{"dev"};
  test_support::Child bus_;
};

TEST(DriverOnBusTest, ACollisionItsEchoShowsIsSentAgainByTheDriverOneItDoesNotGoesUnseen) {
  const Bytes mine = frame(0x41, 200), theirs = frame(0x58, 200);
  struct Case {
    const char* legend;
    int detect_pct;  // the bus's chance that the echo shows a collision
    int collisions;  // how many of the camera's sends the peer spoils
    int transmit;    // what the transmit request answers
    bool arrives;    // the frame reaches the listener whole
  } cases[] = {
      {"one collision seen: the driver's own resend gets the frame through", 100, 1, 0, true},
      {"every send collides: the driver gives up, for the protocol to resend", 100, 1000, 2, false},
      {"the echo never shows it: sent once, reported sent, lost", 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EchoLine line;
    line.start(c.detect_pct);
    if (::testing::Test::HasFatalFailure()) return;
    std::thread peer = line.collide(c.collisions, theirs);
    ASSERT_EQ(dev_write(line.cam, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
    int zero = 0;
    auto sent = std::async(std::launch::async, [&] { return dev_ioctl(line.cam, kRs485Transmit, &zero); });
    const bool returned = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    line.done = true;
    peer.join();
    ASSERT_TRUE(returned) << "the transmit request never returned";
    EXPECT_EQ(sent.get(), c.transmit);

    const Bytes heard = collect(line.ear);
    EXPECT_EQ(std::search(heard.begin(), heard.end(), mine.begin(), mine.end()) != heard.end(), c.arrives);
    // The driver passes up what others sent (here the peer's frame, garbled), never the echo of
    // its own bytes.
    uint8_t got[kRs485ReadMax];
    const int n = dev_ioctl(line.cam, kRs485Read, got);
    ASSERT_GE(n, 0);
    EXPECT_LT(std::count(got, got + n, 0x41), 8) << "the driver passed up its own bytes";

    std::vector<std::string> cam;
    for (const auto& tx : line.record()) {
      if (tx_field(tx, 3) == "cam") cam.push_back(tx);
    }
    if (c.detect_pct == 0) {
      ASSERT_EQ(cam.size(), 1u);
      EXPECT_TRUE(collided(cam[0]) && tx_field(cam[0], 6) == "unseen") << cam[0];
      continue;
    }
    ASSERT_GE(cam.size(), 2u);
    // Each collided send was cut short, not carried on to the frame's end.
    for (size_t i = 0; i + 1 < cam.size(); ++i) EXPECT_TRUE(collided(cam[i]) && stopped(cam[i])) << cam[i];
    if (c.arrives) {
      EXPECT_FALSE(collided(cam.back()) || stopped(cam.back())) << cam.back();
      EXPECT_EQ(tx_field(cam.back(), 5), hex(mine, 48));
    } else {
      EXPECT_TRUE(collided(cam.back()) && stopped(cam.back())) << cam.back();
    }
  }
}

// A request to the peer (address 1) that the peer answers only at the copies `answer` names: the
// driver sends it again itself while no reply comes, at most twice, and hands the reply on.
TEST(DriverOnBusTest, ARequestWhoseReplyDoesNotComeIsSentAgainByTheDriverABoundedNumberOfTimes) {
  auto framed = [](uint16_t from, uint16_t to, uint8_t type, const Bytes& body) {
    Bytes b = dl::encode_header(dl::message_header(from, to, type));
    b.insert(b.end(), body.begin(), body.end());
    return dl::wire(b);
  };
  const Bytes request = framed(2, 1, 28, Bytes(64, 0x41)), reply = framed(1, 2, 156, {0, 0, 0, 0, 0});
  struct Case {
    const char* legend;
    std::vector<int> answer;  // which copies the peer answers (1 the first)
    int copies;
    bool replied;
  } cases[] = {
      {"answered at once: sent once", {1}, 1, true},
      {"the first copy unanswered: sent again, the second answered", {2}, 2, true},
      {"never answered: sent three times in all, then reported sent", {}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EchoLine line;
    line.start(100);
    if (::testing::Test::HasFatalFailure()) return;
    std::thread peer([&] {
      Bytes heard;
      size_t from = 0;
      int copy = 0;
      while (!line.done) {
        pollfd p{line.peer, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t n = ::read(line.peer, buf, sizeof buf);
        if (n <= 0) return;
        heard.insert(heard.end(), buf, buf + n);
        const auto at =
            std::search(heard.begin() + static_cast<long>(from), heard.end(), request.begin(), request.end());
        if (at == heard.end()) continue;
        from = static_cast<size_t>(at - heard.begin()) + request.size();
        if (std::find(c.answer.begin(), c.answer.end(), ++copy) != c.answer.end()) {
          ASSERT_EQ(::write(line.peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        }
      }
    });
    ASSERT_EQ(dev_write(line.cam, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    int zero = 0;
    auto sent = std::async(std::launch::async, [&] { return dev_ioctl(line.cam, kRs485Transmit, &zero); });
    const bool returned = sent.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    line.done = true;
    peer.join();
    ASSERT_TRUE(returned) << "the transmit request never returned";
    EXPECT_EQ(sent.get(), 0);
    // The reply waits for the caller once the transmit request returns.
    uint8_t got[kRs485ReadMax];
    const int n = dev_ioctl(line.cam, kRs485Read, got);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::search(got, got + n, reply.begin(), reply.end()) != got + n, c.replied);

    int copies = 0;
    for (const auto& tx : line.record()) {
      if (tx_field(tx, 3) != "cam") continue;
      EXPECT_FALSE(collided(tx)) << tx;
      EXPECT_EQ(tx_field(tx, 5), hex(request, 48));
      ++copies;
    }
    EXPECT_EQ(copies, c.copies);
  }
}

}  // namespace
