// The link under a datalogger that keeps talking while the camera works: requests answered between
// the chunks of a transfer, configuration during a transfer, and the time-outs the transfer keeps.
// sornet's main loop runs in this thread on one end of a pty, the simulated datalogger on the
// other; the response timer is a hand-driven clock, so no real second passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/SN_transfer.h"
#include "link/SORNET_Buffer.h"
#include "link/sornet_worker.h"
#include "link_test_util.h"
#include "tests/support/sim_root.h"
#include "tests/support/reexec.h"

using namespace link_test;

namespace {

// One request the datalogger sends to the camera, and the reply it must get: the reply's link
// state (10 full, 15 short, 9 link frame) and, but for a link frame, its message type.
struct Request {
  const char* legend;
  std::function<void(dl::Datalogger&)> send;
  int link_state;
  int reply_type;
};

// A configuration message's fields behind the security code.
std::vector<uint8_t> with_sec(std::initializer_list<uint8_t> fields) {
  std::vector<uint8_t> b{kSecurity >> 8, kSecurity & 0xFF};
  for (uint8_t x : fields) b.push_back(x);
  return b;
}

const std::vector<Request>& requests() {
  static const std::vector<Request> r = {
      {"hello", [](dl::Datalogger& d) { d.request(0, 9, {0x00, 0x01, 0xFF, 0xFF}); }, 10, 137},
      {"device description", [](dl::Datalogger& d) { d.request(0, 7, {}); }, 10, 135},
      {"type 23", [](dl::Datalogger& d) { d.request(0, 23, {}); }, 10, 151},
      {"set variable", [](dl::Datalogger& d) { d.set_variable("Public", "ORVADefroster", {1, {1}}, kSecurity); }, 10, 155},
      {"get settings, short frame",
       [](dl::Datalogger& d) {
         std::vector<uint8_t> b{0xF3, 15, 42};
         for (uint8_t x : with_sec({0x00, 0x04, 0x00, 0x05})) b.push_back(x);
         d.send_wire(dl::wire(b));
       },
       15, 15 | 0x80},
      {"get settings, full frame", [](dl::Datalogger& d) { d.request(0, 15, with_sec({0x00, 0x04, 0x00, 0x05})); },
       10, 15 | 0x80},
      {"keep open, full frame", [](dl::Datalogger& d) { d.request(0, 19, with_sec({4})); }, 10, 19 | 0x80},
      {"link frame", [](dl::Datalogger& d) { d.send_wire(dl::wire({0x90, kOwn, 0x00, kLogger})); }, 9, 0},
  };
  return r;
}

class BusyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    logger.reset();
    if (master >= 0) ::close(master);
  }

  // A fresh link on a fresh pty, and a datalogger with these options on its other end.
  void start(dl::Options opt) {
    logger.reset();
    if (master >= 0) ::close(master);
    std::string slave_path;
    int slave = -1;
    master = dl::open_pty(slave_path, slave);
    ASSERT_GE(master, 0);
    fresh_link(slot, kPort);
    L.port_fd[kPort] = DeviceFd(slave);
    clock.emplace();
    clock->attach(L);
    std::filesystem::create_directories(root / "store");
    opt.addr = kLogger;
    opt.camera = kOwn;
    opt.security = kSecurity;
    opt.store_dir = root / "store";
    logger.emplace(master, opt);
    logger->on_event = [this](const std::string& e) { events.push_back(e); };
    frames.clear();
    frame_ms.clear();
    events.clear();
  }

  // One loop pass, kStepMs of clock time, and the datalogger's turn. A pass with nothing to read
  // waits 100 ms of real time on the port, so clock time runs a few times faster than real time.
  static constexpr int64_t kStepMs = 500;
  void step() {
    sornet_loop_once(L);
    clock->advance(kStepMs);
    for (dl::Frame& f : logger->pump(std::chrono::milliseconds(1))) {
      frames.push_back(f);
      frame_ms.push_back(clock->now_ms.load());
    }
  }
  // Steps until pred holds, at most ms of clock time; whether it held.
  bool run_until(const std::function<bool()>& pred, int64_t ms) {
    for (int64_t t = 0; t < ms; t += kStepMs) {
      if (pred()) return true;
      step();
    }
    return pred();
  }
  void run_for(int64_t ms) {
    for (int64_t t = 0; t < ms; t += kStepMs) step();
  }

  // The file-send messages the datalogger received, in order.
  std::vector<dl::Frame> file_sends() const {
    std::vector<dl::Frame> out;
    for (const dl::Frame& f : frames)
      if (is_file_send(f)) out.push_back(f);
    return out;
  }
  size_t count_events(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // Frames the camera sent that are not file-send messages: its replies.
  std::vector<dl::Frame> replies() const {
    std::vector<dl::Frame> out;
    for (const dl::Frame& f : frames) {
      if (is_file_send(f)) continue;
      out.push_back(f);
    }
    return out;
  }
  static bool is_file_send(const dl::Frame& f) {
    return f.bytes.size() >= 12 && f.header().link_state == 10 && f.header().hi_proto == 1 &&
           f.header().msg_type == 28;
  }

  std::string make_file(size_t n, unsigned seed = 7) {
    std::string data(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = root / "pic.jpg";
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  void start_transfer(const std::string& path) {
    ASSERT_EQ(sornet_set_transfer_file(L, path.c_str(), "pic.jpg"), 1);
    sornet_start_activity(L, 1);
  }
  // The transfer ended (its status is set before the link state goes back to 0).
  bool transfer_over() const { return L.ctl.link_state.load() == kLinkIdle; }
  std::string stored() const { return test_support::read_file(root / "store/0002_pic.jpg"); }

  // Every file-send message is the transfer's own: full header from the camera to the
  // datalogger, one transaction number, expect_more 1 but on the last chunk.
  void expect_well_formed_chunks(const std::string& legend) {
    const auto sends = file_sends();
    ASSERT_FALSE(sends.empty()) << legend;
    const uint8_t tran = sends.front().header().tran_nbr;
    for (const dl::Frame& f : sends) {
      const dl::Header h = f.header();
      const std::vector<uint8_t> body = f.body();
      EXPECT_TRUE(f.signature_ok) << legend;
      EXPECT_EQ(h.link_state, 10) << legend;
      EXPECT_EQ(h.dst_phy, kLogger) << legend;
      EXPECT_EQ(h.src_phy, kOwn) << legend;
      EXPECT_EQ(h.dst_node, kLogger) << legend;
      EXPECT_EQ(h.src_node, kOwn) << legend;
      EXPECT_EQ(h.hop_count, 0) << legend;
      EXPECT_EQ(h.tran_nbr, tran) << legend;
      // The close flag sits 7 bytes before the data: after the name's NUL and a 0 byte.
      size_t nul = 2;
      while (nul < body.size() && body[nul] != 0) ++nul;
      ASSERT_LT(nul + 2, body.size()) << legend;
      const bool last = body[nul + 2] != 0;
      EXPECT_EQ(h.expect_more, last ? 0 : 1) << legend;
    }
  }

  test_support::ScratchRoot root{"var/www", "store"};
  std::optional<sornet_link> slot;
  sornet_link& L = slot.emplace();
  std::optional<manual_clock> clock;
  int master = -1;
  std::optional<dl::Datalogger> logger;
  std::vector<dl::Frame> frames;
  std::vector<int64_t> frame_ms;  // clock time at which each frame reached the datalogger
  std::vector<std::string> events;
};

// A request answered between two chunks, and another one answered while the first chunk's
// acknowledgement is missing, just before it is sent again: every reply comes, every chunk keeps
// the transfer's header, and the file arrives whole.
TEST_F(BusyLinkTest, RequestsBetweenChunksChangeNoChunk) {
  const size_t kSize = 1000;  // chunks at 0, 256, 512 and a short one at 768
  for (const Request& rq : requests()) {
    dl::Options opt;
    opt.drop_acks = 1;
    start(opt);
    const std::string file = make_file(kSize);
    start_transfer(file);
    // The first chunk goes out; its acknowledgement is dropped. Answer a request before the resend.
    if (!run_until([&] { return file_sends().size() == 1; }, 1000)) {
      ADD_FAILURE() << rq.legend << ": the first chunk was not sent";
      continue;
    }
    rq.send(*logger);
    run_for(1000);
    // Then the resend, its acknowledgement, the second chunk: a request before the third.
    if (!run_until([&] { return file_sends().size() == 3; }, 10000)) {
      ADD_FAILURE() << rq.legend << ": no resend and second chunk as file-send messages";
      continue;
    }
    rq.send(*logger);
    EXPECT_TRUE(run_until([&] { return transfer_over(); }, 90000)) << rq.legend;

    EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusDone) << rq.legend;
    EXPECT_EQ(stored(), test_support::read_file(file)) << rq.legend;
    EXPECT_EQ(file_sends().size(), 5u) << rq.legend;  // four chunks and one resend
    expect_well_formed_chunks(rq.legend);
    // Exactly one reply per request, of its type.
    const auto got = replies();
    ASSERT_EQ(got.size(), 2u) << rq.legend;
    for (const dl::Frame& f : got) {
      EXPECT_TRUE(f.signature_ok) << rq.legend;
      ASSERT_GE(f.bytes.size(), 4u) << rq.legend;
      EXPECT_EQ(f.bytes[0] >> 4, rq.link_state) << rq.legend;
      if (rq.link_state == 15) {
        EXPECT_EQ(f.bytes[1], rq.reply_type) << rq.legend;
      } else if (rq.link_state == 10) {
        EXPECT_EQ(f.header().msg_type, rq.reply_type) << rq.legend;
      }
    }
  }
}

// A configuration period opened and closed while a transfer runs: the transfer goes on and
// completes, the period's messages are answered, and the chunk whose acknowledgement is dropped
// while the period closes is resent on the transfer's own time-out (comm delay + 3 s), not on the
// period's 40 s.
TEST_F(BusyLinkTest, ConfigurationPeriodDuringATransfer) {
  dl::Options opt;
  opt.drop_ack_at = 1024;
  start(opt);
  const std::string file = make_file(2000);  // seven full chunks and a short one
  start_transfer(file);
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 2; }, 5000));
  logger->request(0, 15, with_sec({0x00, 0x04, 0x00, 0x05}));  // get settings: the period opens
  ASSERT_TRUE(run_until([&] { return (L.ctl.link_flags.load() & kFlagConfigPeriod) != 0; }, 2000));
  EXPECT_EQ(L.ctl.idle.load(), 0u) << "no new activity may start during the period";
  // The chunk at 1024 goes out and its acknowledgement is lost; the period closes meanwhile.
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 5; }, 10000));
  const int64_t sent_at = frame_ms.back();
  logger->request(0, 19, with_sec({5}));
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 6; }, 45000)) << "no resend";
  EXPECT_EQ(L.ctl.link_flags.load(), 0u);
  const auto sends = file_sends();
  EXPECT_EQ(sends[5].bytes, sends[4].bytes) << "the resend is the chunk as it was";
  EXPECT_LE(frame_ms.back() - sent_at, 3000 + kStepMs) << "resent on the period's timer, not the transfer's";
  EXPECT_GE(frame_ms.back() - sent_at, 3000 - kStepMs);

  ASSERT_TRUE(run_until([&] { return transfer_over(); }, 20000));
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusDone);
  EXPECT_EQ(stored(), test_support::read_file(file));
  expect_well_formed_chunks("period during a transfer");
  int config_replies = 0;
  for (const dl::Frame& f : replies()) config_replies += f.header().msg_type == (15 | 0x80) || f.header().msg_type == (19 | 0x80);
  EXPECT_EQ(config_replies, 2);
}

// A commit during a transfer: the restart it asks for waits until the transfer has ended and the
// worker has reported (the request gate open again), so neither the file nor its status is lost.
TEST_F(BusyLinkTest, CommitDuringATransferRestartsOnlyAfterIt) {
  ORVA_SKIP_WITHOUT_REEXEC();
  // POSIX timers do not survive fork(): the child re-runs the test from the start instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string file = make_file(1500);
        start_transfer(file);
        L.ctl.request_gate.store(kGateBusy);  // the worker is handling a request
        run_until([&] { return file_sends().size() == 2; }, 5000);
        logger->request(0, 19, with_sec({1}));  // commit
        run_until([&] { return transfer_over(); }, 20000);
        run_for(2000);
        if (L.ctl.transfer_status.load() == kTxStatusDone && stored() == test_support::read_file(file)) {
          std::fprintf(stderr, "transfer done\n");
        }
        L.ctl.request_gate.store(kGateOpen);  // reported
        run_for(1000);
        std::_Exit(3);  // no restart came
      },
      ::testing::ExitedWithCode(0), "transfer done");
}

// The last chunk's acknowledgement and a close frame arrive in one read (two short frames often
// do at 115200 baud): the close frame confirms the end, and the file is not sent again.
TEST_F(BusyLinkTest, AcknowledgementAndCloseFrameInOneReadEndTheTransfer) {
  dl::Options opt;
  opt.drop_ack_at = 768;  // the last chunk is stored, its acknowledgement left to the test
  start(opt);
  const std::string file = make_file(1000);
  start_transfer(file);
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 4; }, 5000));
  std::vector<uint8_t> ack = dl::encode_header(dl::message_header(kLogger, kOwn, 156, file_sends().back().header().tran_nbr));
  for (uint8_t b : {0, 0, 0, 3, 0}) ack.push_back(b);
  std::vector<uint8_t> both = dl::wire(ack);
  const auto close = dl::wire({0xB0 | (kOwn >> 8), kOwn, 0x00, kLogger});
  both.insert(both.end(), close.begin(), close.end());
  logger->send_wire(both);
  ASSERT_TRUE(run_until([&] { return transfer_over(); }, 10000));
  run_for(5000);
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusDone);
  EXPECT_EQ(file_sends().size(), 4u) << "the file was sent again";
  EXPECT_EQ(stored(), test_support::read_file(file));
}

// A commit during a transfer that outlasts the configuration period's 40 s: the period's timer
// runs out while the transfer goes on, and the restart the commit asked for still comes once the
// transfer has ended and the worker has reported.
TEST_F(BusyLinkTest, CommitOutlastedByATransferStillRestartsAfterIt) {
  ORVA_SKIP_WITHOUT_REEXEC();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dl::Options opt;
        opt.drop_acks = 2;
        start(opt);
        sornet_set_addressing(L, kOwn, kLogger, 0, 20, kSecurity);  // a 23 s response time-out
        const std::string file = make_file(1500);
        start_transfer(file);
        L.ctl.request_gate.store(kGateBusy);  // the worker is handling a request
        run_until([&] { return file_sends().size() == 1; }, 5000);
        logger->request(0, 15, with_sec({0x00, 0x04, 0x00, 0x05}));  // the period opens
        run_for(1000);
        logger->request(0, 19, with_sec({1}));  // commit
        run_for(1000);
        // Two resends 23 s apart: the period's timer runs out in the middle of the transfer.
        for (int k = 0; k < 200 && !transfer_over(); ++k) {
          step();
          clock->advance(1000);
        }
        if (L.ctl.transfer_status.load() == kTxStatusDone && clock->now_ms.load() > 45000 &&
            stored() == test_support::read_file(file)) {
          std::fprintf(stderr, "long transfer done\n");
        }
        L.ctl.request_gate.store(kGateOpen);  // reported
        run_for(1000);
        std::_Exit(3);  // no restart came
      },
      ::testing::ExitedWithCode(0), "long transfer done");
}

// The worker, having started a transfer, waits for the transfer's end; a configuration period
// held open by keep-open messages keeps the link from being idle, but not the transfer from ending.
TEST_F(BusyLinkTest, WorkerSeesTheTransferEndThroughAnOpenPeriod) {
  const std::string file = make_file(2000);
  start_transfer(file);
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 2; }, 5000));
  logger->request(0, 15, with_sec({0x00, 0x04, 0x00, 0x05}));
  std::atomic<int> ended{-1};
  std::thread worker([&] { ended.store(sornet_wait_activity_end(L, 5)); });
  int64_t kept = clock->now_ms.load();
  for (int k = 0; k < 400 && ended.load() < 0; ++k) {
    step();
    if (clock->now_ms.load() - kept >= 20000) {
      logger->request(0, 19, with_sec({4}));  // keep open
      kept = clock->now_ms.load();
    }
  }
  worker.join();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_NE(L.ctl.link_flags.load() & kFlagConfigPeriod, 0u) << "the period closed: the case was not shown";
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusDone);
  EXPECT_EQ(stored(), test_support::read_file(file));
}

// The datalogger is full; when the camera starts the file again, the file is gone. The transfer
// fails for the file (status 3), not as a full logger (status 4).
TEST_F(BusyLinkTest, FileGoneAtTheRestartAfterAFullAnswerFailsForTheFile) {
  dl::Options opt;
  opt.full_answers = 1;
  start(opt);
  const std::string file = make_file(600);
  start_transfer(file);
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 1; }, 2000));  // answered "full"
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_TRUE(run_until([&] { return transfer_over(); }, 10000));
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusFailed);
  EXPECT_EQ(file_sends().size(), 1u);
}

// While the chunk at 512 awaits its (lost) acknowledgement, a late duplicate of the previous
// chunk's arrives: it is not taken for the answer, and the chunk is sent again on its time-out
// before any later chunk.
TEST_F(BusyLinkTest, LateAcknowledgementOfAnEarlierOffsetIsIgnored) {
  dl::Options opt;
  opt.drop_ack_at = 512;
  start(opt);
  const std::string file = make_file(1000);
  start_transfer(file);
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 3; }, 5000));  // 0, 256, 512
  const int64_t sent_at = frame_ms.back();
  const uint8_t tran = file_sends().back().header().tran_nbr;
  logger->send(dl::message_header(kLogger, kOwn, 156, tran), {0, 0, 0, 1, 0});  // offset 256 again
  ASSERT_TRUE(run_until([&] { return file_sends().size() == 4; }, 10000));
  EXPECT_EQ(file_sends()[3].bytes, file_sends()[2].bytes) << "the chunk at 512 again, not the next";
  EXPECT_GE(frame_ms.back() - sent_at, 3000 - kStepMs) << "resent before its time-out";
  ASSERT_TRUE(run_until([&] { return transfer_over(); }, 10000));
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusDone);
  EXPECT_EQ(stored(), test_support::read_file(file));
}

// Close frames that are not this node's transfer's answer: one for another node changes nothing
// here, and one during a clock synchronisation does not end it as if the clock had answered.
TEST_F(BusyLinkTest, CloseFrameAnswersOnlyThisNodesTransfer) {
  struct Case {
    const char* legend;
    uint16_t dst;
    uint32_t link_state;
    int result;
    uint32_t waiting_after;
    int32_t code_after;
  };
  const Case cases[] = {
      {"transfer, for another node", 7, kLinkFileTransfer, kDispatchNothing, 1, kTxCodeChunkSent},
      {"transfer, for this node: start again", kOwn, kLinkFileTransfer, kDispatchResponse, 0, kTxCodeStart},
      {"clock synchronisation, for this node", kOwn, kLinkClockSync, kDispatchReply, 1, kTxCodeChunkSent},
  };
  for (const Case& c : cases) {
    start({});
    L.ctl.link_state.store(c.link_state);
    L.ctl.transfer_code.store(kTxCodeChunkSent);
    L.ctl.waiting.store(1);
    const auto close = dl::wire({static_cast<uint8_t>(0xB0 | (c.dst >> 8)), static_cast<uint8_t>(c.dst), 0x00, kLogger});
    EXPECT_EQ(deliver(L, close), c.result) << c.legend;
    EXPECT_EQ(L.ctl.waiting.load(), c.waiting_after) << c.legend;
    EXPECT_EQ(L.ctl.transfer_code.load(), c.code_after) << c.legend;
    EXPECT_EQ(L.ctl.restart_count.load(), c.code_after == kTxCodeStart ? 1u : 0u) << c.legend;
  }
}

}  // namespace
