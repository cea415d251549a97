// The simulated datalogger's file reception, which the file-transfer tests rely on: chunks land at
// their offsets, each is acknowledged with its offset, and the named faults spoil the answers.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "datalogger.h"
#include "sim_env.h"

using namespace std::chrono;

namespace {

struct Answer {
  bool any = false;
  bool close = false;
  uint8_t code = 0;
  uint32_t offset = 0;
};

class DataloggerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orva-dl-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    std::string slave;
    master = dl::open_pty(slave, camera);
    ASSERT_GE(master, 0);
  }
  void TearDown() override {
    ::close(master);
    ::close(camera);
    std::filesystem::remove_all(dir);
  }
  // One file-send message from the camera, as the camera frames it.
  void chunk(dl::Datalogger& d, const std::string& name, uint32_t offset, const std::string& data, bool last) {
    dl::Header h;
    h.dst_phy = 1;
    h.src_phy = 2;
    h.hi_proto = 1;
    h.dst_node = 1;
    h.src_node = 2;
    h.msg_type = 28;
    h.tran_nbr = 12;
    auto b = dl::encode_header(h);
    b.insert(b.end(), {0, 0});
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), {0, 0, static_cast<uint8_t>(last ? 1 : 0)});
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(offset >> (8 * k)));
    b.insert(b.end(), data.begin(), data.end());
    auto w = dl::wire(b);
    ASSERT_EQ(::write(camera, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    // Until the whole frame was read and handled (a pty may deliver it in pieces).
    ASSERT_TRUE(d.wait_for([](const dl::Frame&) { return true; }, milliseconds(2000)).has_value());
  }
  // The datalogger's answer, read until a whole frame is there (none within 300 ms: no answer).
  Answer answer() {
    Answer a;
    std::vector<dl::Frame> frames;
    const auto deadline = steady_clock::now() + milliseconds(300);
    while (frames.empty() && steady_clock::now() < deadline) {
      pollfd p{camera, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = ::read(camera, buf, sizeof buf);
      if (n > 0) deframer.feed(buf, static_cast<size_t>(n), frames);
    }
    if (frames.empty() || !frames[0].signature_ok) return a;
    a.any = true;
    a.close = frames[0].bytes[0] >> 4 == 11;
    if (!a.close) {
      auto body = frames[0].body();
      a.code = body.at(0);
      a.offset = (uint32_t{body.at(1)} << 24) | (uint32_t{body.at(2)} << 16) | (uint32_t{body.at(3)} << 8) | body.at(4);
    }
    return a;
  }

  std::string dir;
  dl::Deframer deframer;
  int master = -1;
  int camera = -1;
};

TEST_F(DataloggerFileTest, ChunksAreStoredAndAcknowledged) {
  dl::Options o;
  o.store_dir = dir;
  dl::Datalogger d(master, o);
  const std::string first(256, 'a');
  chunk(d, "0002_pic 1.jpg", 0, first, false);
  Answer a = answer();
  EXPECT_TRUE(a.any && a.code == 0 && a.offset == 0);
  chunk(d, "", 256, "tail", true);
  a = answer();
  EXPECT_TRUE(a.any && a.code == 0 && a.offset == 256);
  EXPECT_EQ(link_test::read_file(dir + "/0002_pic 1.jpg"), first + "tail");
}

TEST_F(DataloggerFileTest, Faults) {
  struct Case {
    const char* legend;
    dl::Options opt;
    bool answered;
    bool close;
    uint8_t code;
  };
  auto with = [&](auto f) {
    dl::Options o;
    o.store_dir = dir;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"drop an acknowledgement", with([](auto& o) { o.drop_acks = 1; }), false, false, 0},
      {"logger full", with([](auto& o) { o.full_answers = 1; }), true, false, 2},
      {"error answer", with([](auto& o) { o.error_code = 7; }), true, false, 7},
      {"close frame after the last chunk", with([](auto& o) { o.close_frame = true; }), true, true, 0},
      {"names with a path are not stored", with([](auto&) {}), true, false, 0},
  };
  for (const Case& c : cases) {
    dl::Datalogger d(master, c.opt);
    const bool path_case = std::string(c.legend).rfind("names", 0) == 0;
    chunk(d, path_case ? "../escape" : "f.jpg", 0, "x", true);
    Answer a = answer();
    EXPECT_EQ(a.any, c.answered) << c.legend;
    EXPECT_EQ(a.close, c.close) << c.legend;
    EXPECT_EQ(a.code, c.code) << c.legend;
    if (path_case) {
      EXPECT_EQ(::access((dir + "/../escape").c_str(), F_OK), -1);
    }
  }
}

}  // namespace
