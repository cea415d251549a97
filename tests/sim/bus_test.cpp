// The simulated RS-485 bus: every node hears every other node's bytes as sent and never its own;
// bytes that overlap on the line reach the listeners garbled and both senders' transmissions are
// recorded as collided; a pty node serves a program that knows only serial lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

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
    std::vector<std::string> lines;
    std::string text = test_support::read_file(root_ / "record"), line;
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
  static bool collided(const std::string& tx_line) {
    // tx START END NODE COLLIDED HEX
    size_t p = 0;
    for (int field = 0; field < 4; ++field) p = tx_line.find(' ', p) + 1;
    return tx_line.compare(p, 2, "1 ") == 0;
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

TEST_F(BusTest, FramesOneAfterTheOtherArriveWhole) {
  const Bytes fa = frame(0x41, 100), fb = frame(0x42, 100);
  ASSERT_EQ(::write(a_, fa.data(), fa.size()), static_cast<ssize_t>(fa.size()));
  EXPECT_EQ(collect(c_), fa);
  ASSERT_EQ(::write(b_, fb.data(), fb.size()), static_cast<ssize_t>(fb.size()));
  EXPECT_EQ(collect(c_), fb);
  for (const auto& line : record()) EXPECT_FALSE(collided(line)) << line;
}

}  // namespace
