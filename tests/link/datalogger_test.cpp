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
    auto b = dl::encode_header(dl::message_header(2, 1, 28, 12));
    b.insert(b.end(), {0, 0});
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), {0, 0, static_cast<uint8_t>(last ? 1 : 0)});
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(offset >> (8 * k)));
    b.insert(b.end(), data.begin(), data.end());
    auto w = dl::wire(b);
    sent_wire = w.size();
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
  size_t sent_wire = 0;  // wire bytes of the last chunk written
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
  // Not stored as complete before its last chunk.
  EXPECT_EQ(::access((dir + "/0002_pic 1.jpg").c_str(), F_OK), -1);
  chunk(d, "", 256, "tail", true);
  a = answer();
  EXPECT_TRUE(a.any && a.code == 0 && a.offset == 256);
  EXPECT_EQ(link_test::read_file(dir + "/0002_pic 1.jpg"), first + "tail");
  EXPECT_EQ(::access((dir + "/0002_pic 1.jpg.part").c_str(), F_OK), -1);
  EXPECT_EQ(d.files_complete(), 1u);
}

// At 9600 baud a chunk's acknowledgement reaches the camera no sooner than the chunk's bytes and
// the acknowledgement's (at least 19 on the wire) take to cross the line at 10 bits a byte: the
// answer starts when the chunk has arrived, never when it was merely read off the pty.
TEST_F(DataloggerFileTest, PacedLineIsNeverFasterThanItsBaudRate) {
  dl::Options o;
  o.store_dir = dir;
  o.baud = 9600;
  dl::Datalogger d(master, o);
  for (uint32_t offset : {0u, 256u}) {
    const auto t0 = steady_clock::now();
    chunk(d, offset == 0 ? "paced.jpg" : "", offset, std::string(256, 'p'), false);
    const Answer a = answer();
    const auto took = steady_clock::now() - t0;
    ASSERT_TRUE(a.any && a.offset == offset);
    EXPECT_GE(took, microseconds((sent_wire + 19) * 10 * 1000000 / 9600)) << "at offset " << offset;
  }
}

// A chunk whose offset leaves bytes never sent behind it spoils the file: it is never completed.
TEST_F(DataloggerFileTest, GapLeavesTheFileIncomplete) {
  dl::Options o;
  o.store_dir = dir;
  dl::Datalogger d(master, o);
  chunk(d, "gap.jpg", 0, std::string(256, 'a'), false);
  answer();
  chunk(d, "", 512, "tail", true);
  answer();
  EXPECT_EQ(::access((dir + "/gap.jpg").c_str(), F_OK), -1);
  EXPECT_EQ(d.files_complete(), 0u);
}

TEST_F(DataloggerFileTest, Faults) {
  struct Case {
    const char* legend;
    dl::Options opt;
    bool answered;
    bool close;
    uint8_t code;
    uint32_t acked = 0;   // the offset the acknowledgement names
    uint32_t offset = 0;  // of the chunk sent
    bool last = true;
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
      {"silence", with([](auto& o) { o.silence = 1; }), false, false, 0},
      {"close frame inside the file", with([](auto& o) { o.close_mid = 1; }), true, true, 0, 0, 256, false},
      {"no close frame for the first chunk", with([](auto& o) { o.close_mid = 1; }), true, false, 0, 0, 0, false},
      {"acknowledgement for the wrong offset", with([](auto& o) { o.wrong_offset = 1; }), true, false, 0, 512, 256,
       false},
  };
  for (const Case& c : cases) {
    dl::Datalogger d(master, c.opt);
    const bool path_case = std::string(c.legend).rfind("names", 0) == 0;
    chunk(d, path_case ? "../escape" : "f.jpg", c.offset, "x", c.last);
    Answer a = answer();
    EXPECT_EQ(a.any, c.answered) << c.legend;
    EXPECT_EQ(a.close, c.close) << c.legend;
    EXPECT_EQ(a.code, c.code) << c.legend;
    EXPECT_EQ(a.offset, c.acked) << c.legend;
    if (path_case) {
      EXPECT_EQ(::access((dir + "/../escape").c_str(), F_OK), -1);
    }
  }
}

// The noisy line: each rate at its extreme shows what it does to every byte; a seed repeats a run.
TEST_F(DataloggerFileTest, NoisyLine) {
  struct Case {
    const char* legend;
    double flip, drop, dup;
  };
  const Case cases[] = {
      {"every byte dropped", 0, 1, 0},
      {"every byte flipped in one bit", 1, 0, 0},
      {"every byte sent twice", 0, 0, 1},
  };
  const std::vector<uint8_t> sent{0x00, 0x11, 0x7f, 0xff, 0x42, 0x24};
  auto line = [&](const Case& c, uint64_t seed) {
    dl::Options o;
    o.noise_flip = c.flip;
    o.noise_drop = c.drop;
    o.noise_dup = c.dup;
    o.noise_seed = seed;
    dl::Datalogger d(master, o);
    d.send_wire(sent);
    std::vector<uint8_t> got(64);
    pollfd p{camera, POLLIN, 0};
    ssize_t n = poll(&p, 1, 100) > 0 ? ::read(camera, got.data(), got.size()) : 0;
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(d.noise().bytes, sent.size()) << c.legend;
    return got;
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> got = line(c, 7);
    if (c.drop == 1) {
      EXPECT_TRUE(got.empty()) << c.legend;
    } else if (c.dup == 1) {
      ASSERT_EQ(got.size(), 2 * sent.size()) << c.legend;
      for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[2 * i] == sent[i] && got[2 * i + 1] == sent[i]) << c.legend;
    } else {
      ASSERT_EQ(got.size(), sent.size()) << c.legend;
      for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(__builtin_popcount(got[i] ^ sent[i]), 1) << c.legend;
      EXPECT_EQ(line(c, 7), got) << c.legend << ": the same seed";
    }
  }
}

// A long run changes the line while the datalogger serves: with the cable out nothing passes either
// way (the chunk is neither stored nor answered), back in the next chunk is; noise and the clock
// change at once.
TEST_F(DataloggerFileTest, LineChangesWhileRunning) {
  dl::Options o;
  o.store_dir = dir;
  dl::Datalogger d(master, o);
  d.set_unplugged(true);
  const std::string body(64, 'u');
  auto w = dl::wire(dl::encode_header(dl::message_header(2, 1, 28, 12)));
  ASSERT_EQ(::write(camera, w.data(), w.size()), static_cast<ssize_t>(w.size()));
  EXPECT_TRUE(d.pump(milliseconds(200)).empty());
  EXPECT_FALSE(answer().any);
  d.send_wire({0x12, 0x34});
  pollfd p{camera, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "a byte crossed an unplugged cable";

  d.set_unplugged(false);
  chunk(d, "back.jpg", 0, body, true);
  const Answer a = answer();
  EXPECT_TRUE(a.any && a.code == 0 && a.offset == 0);
  EXPECT_EQ(link_test::read_file(dir + "/back.jpg"), body);

  d.set_noise(0, 1, 0);
  d.send_wire({0x12, 0x34});
  EXPECT_EQ(poll(&p, 1, 100), 0) << "every byte should have been dropped";
  d.set_noise(0, 0, 0);

  const uint32_t before = d.clock_seconds();
  d.set_clock_offset(-3600);
  EXPECT_NEAR(static_cast<double>(d.clock_seconds()), static_cast<double>(before) - 3600, 2);
}

}  // namespace
