// The link's state machine, one transition at a time: from a state set on a fresh link, one event
// through the main loop's executor, then the state reached, the frames queued and the words
// stored. And the machine's diagram in docs/ARCHITECTURE.md, checked against the code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/SN_transfer.h"
#include "link_test_util.h"
#include "tests/support/sim_root.h"

using namespace link_test;

namespace {

// Port 0: queued frames stay in its ring for the test to read (nothing is written to a port).
constexpr int kRingPort = 0;
constexpr size_t kFileSize = 1000;  // chunks at 0, 256, 512 and a short one at 768

struct Row {
  const char* legend;
  link_machine_t from;  // the words set before the event
  bool chunk_in_hand;   // a transfer already sent its first chunk (offset 0)
  link_event event;
  int32_t arg;
  link_state_name to;
  std::string frames;  // "28@offset" per file-send, "23" per clock request, comma-separated
  int32_t status;
  uint32_t flags;
  bool awaiting;
  uint32_t timeouts;
  uint32_t restarts;
};

link_machine_t in_transfer(int32_t code, bool awaiting = false, uint32_t timeouts = 0, uint32_t restarts = 0,
                           uint32_t errors = 0, uint32_t flags = 0) {
  link_machine_t m;
  m.activity = kLinkFileTransfer;
  m.code = code;
  m.status = kTxStatusRunning;
  m.awaiting = awaiting;
  m.timeouts = timeouts;
  m.restarts = restarts;
  m.errors = errors;
  m.flags = flags;
  return m;
}
link_machine_t in_clock_sync(bool awaiting, uint32_t timeouts = 0) {
  link_machine_t m;
  m.activity = kLinkClockSync;
  m.code = static_cast<int32_t>(kLinkClockSync);
  m.awaiting = awaiting;
  m.timeouts = timeouts;
  return m;
}
link_machine_t with(uint32_t flags, uint8_t hello = 0, bool holding = false) {
  link_machine_t m;
  m.flags = flags;
  m.hello = hello;
  m.holding = holding;
  return m;
}

constexpr int32_t kRun = kTxStatusRunning;
constexpr uint32_t kPeriod = kFlagConfigPeriod;
constexpr uint32_t kRestart = kFlagRestartWhenIdle;
using S = link_state_name;
using E = link_event;

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      // The worker's side.
      {"a request taken: hello awaited", with(0), false, E::kRequestTaken, 0, S::kHello, "", 0, 0, false, 0, 0},
      {"the hello answered: a plain idle link again", with(0, 1), false, E::kHelloAnswer, 0, S::kIdle, "", 0, 0, false, 0, 0},
      {"a transfer started", with(0, 1), false, E::kStartTransfer, 0, S::kTransferStart, "", kRun, 0, false, 0, 0},
      {"a clock synchronisation started", with(0, 2), false, E::kStartClockSync, 0, S::kClockSync, "", 0, 0, false, 0, 0},
      // A transfer's steps.
      {"the first chunk, with the name", in_transfer(kTxCodeStart), false, E::kLinkFree, 0, S::kTransferChunk, "28@0", kRun, 0, true, 0, 0},
      {"acknowledged: the next chunk", in_transfer(kTxCodeChunkSent), true, E::kLinkFree, 0, S::kTransferChunk, "28@256", kRun, 0, true, 0, 0},
      {"the awaited answer ends the wait", in_transfer(kTxCodeChunkSent, true, 2), true, E::kResponse, 0, S::kTransferChunk, "", kRun, 0, false, 0, 0},
      {"the last chunk's answer: done", in_transfer(kTxCodeLastSent, true), true, E::kResponse, 0, S::kTransferDone, "", kRun, 0, false, 0, 0},
      {"done: the status, then the link idle", in_transfer(kTxCodeDone), true, E::kLinkFree, 0, S::kIdle, "", kTxStatusDone, 0, false, 0, 0},
      {"full: a restart from offset 0", in_transfer(kTxCodeFull), true, E::kLinkFree, 0, S::kTransferChunk, "28@0", kRun, 0, true, 0, 1},
      {"full five times: logger full", in_transfer(kTxCodeFull, false, 0, 5), true, E::kLinkFree, 0, S::kIdle, "", kTxStatusLoggerFull, 0, false, 0, 5},
      {"an error answer", in_transfer(kTxCodeChunkSent, true), true, E::kAck, 7, S::kTransferError, "", kRun, 0, true, 0, 0},
      {"after an error answer: failed", in_transfer(kTxCodeError, false, 0, 0, 5), true, E::kLinkFree, 0, S::kIdle, "", kTxStatusFailed, 0, false, 0, 0},
      {"a full answer", in_transfer(kTxCodeChunkSent, true), true, E::kAck, kAckFull, S::kTransferFull, "", kRun, 0, true, 0, 0},
      // Close frames.
      {"close after the last chunk: done", in_transfer(kTxCodeLastSent, true), true, E::kCloseFrame, 0, S::kTransferDone, "", kRun, 0, false, 0, 0},
      {"close after the last acknowledgement: still done, not sent again", in_transfer(kTxCodeDone), true, E::kCloseFrame, 0, S::kTransferDone, "", kRun, 0, false, 0, 0},
      {"close mid-file: start again", in_transfer(kTxCodeChunkSent, true), true, E::kCloseFrame, 0, S::kTransferStart, "", kRun, 0, false, 0, 1},
      {"close mid-file past the limit: error", in_transfer(kTxCodeChunkSent, true, 0, 5), true, E::kCloseFrame, 0, S::kTransferError, "", kRun, 0, false, 0, 5},
      {"close during a clock synchronisation: still awaited", in_clock_sync(true), false, E::kCloseFrame, 0, S::kClockSync, "", 0, 0, true, 0, 0},
      // Time-outs.
      {"a chunk's time-out: the same chunk again", in_transfer(kTxCodeChunkSent, true), true, E::kResponseTimeout, 0, S::kTransferChunk, "28@0", kRun, 0, true, 1, 0},
      {"the sixth time-out: failed", in_transfer(kTxCodeChunkSent, true, 5), true, E::kResponseTimeout, 0, S::kIdle, "", kTxStatusFailed, 0, false, 0, 0},
      {"the clock request", in_clock_sync(false), false, E::kLinkFree, 0, S::kClockSync, "23", 0, 0, true, 0, 0},
      {"the clock answer", in_clock_sync(true), false, E::kResponse, 0, S::kIdle, "", 0, 0, false, 0, 0},
      {"a clock request's time-out: built anew later", in_clock_sync(true), false, E::kResponseTimeout, 0, S::kClockSync, "", 0, 0, false, 1, 0},
      // The configuration period and the restart.
      {"a configuration message opens the period", with(0), false, E::kPeriodMessage, 0, S::kConfigPeriod, "", 0, kPeriod, false, 0, 0},
      {"commit: the restart is due", with(kPeriod | kFlagClockChanged), false, E::kCommit, 0, S::kRestartPending, "", 0, kRestart, false, 0, 0},
      {"close: the period ends, nothing due", with(kPeriod | kFlagClockChanged), false, E::kPeriodClose, 0, S::kIdle, "", 0, 0, false, 0, 0},
      {"the period's run-out keeps a commit's restart", in_transfer(kTxCodeChunkSent, true, 0, 0, 0, kPeriod | kRestart), true, E::kPeriodTimeout, 0, S::kTransferChunk, "", kRun, kRestart, true, 0, 0},
      {"a transfer goes on through a period", in_transfer(kTxCodeChunkSent, false, 0, 0, 0, kPeriod), true, E::kLinkFree, 0, S::kTransferChunk, "28@256", kRun, kPeriod, true, 0, 0},
      {"no restart while a request is in hand", with(kRestart, 1), false, E::kLinkFree, 0, S::kRestartPending, "", 0, kRestart, false, 0, 0},
      // Please-wait and stop.
      {"a please-wait", with(0), false, E::kPleaseWait, 10, S::kPleaseWait, "", 0, 0, false, 0, 0},
      {"its end", with(0, 0, true), false, E::kPleaseWaitEnd, 0, S::kIdle, "", 0, 0, false, 0, 0},
      {"a stop during it", with(0, 0, true), false, E::kStop, 0, S::kStopping, "", 0, 0, false, 0, 0},
  };
  return r;
}

std::string frames_text(const std::vector<dl::Frame>& frames) {
  std::string out;
  for (const dl::Frame& f : frames) {
    if (!out.empty()) out += ",";
    const dl::Header h = f.header();
    out += std::to_string(h.msg_type);
    if (h.msg_type == 28) {
      // The offset: the 4 bytes after the name's NUL, a 0 byte and the close flag.
      const std::vector<uint8_t> b = f.body();
      size_t nul = 2;
      while (nul < b.size() && b[nul] != 0) ++nul;
      uint32_t off = 0;
      for (size_t k = nul + 3; k < nul + 7 && k < b.size(); ++k) off = (off << 8) | b[k];
      out += "@" + std::to_string(off);
    }
  }
  return out;
}

TEST(LinkMachine, TransitionsOnAFreshLink) {
  test_support::ScratchRoot root{"var/www"};
  const std::string file = root / "pic.jpg";
  { std::ofstream(file, std::ios::binary) << std::string(kFileSize, 'c'); }
  for (const Row& row : rows()) {
    std::optional<sornet_link> slot;
    sornet_link& L = fresh_link(slot, kRingPort);
    manual_clock clock;
    clock.attach(L);
    L.ctl.request_gate.store(row.from.hello != 0 ? kGateBusy : kGateOpen);
    ASSERT_EQ(sornet_set_transfer_file(L, file.c_str(), "pic.jpg"), 1);
    if (row.chunk_in_hand) {
      sornet_machine_event(L, link_event::kStartTransfer);
      sornet_machine_event(L, link_event::kLinkFree);
      ASSERT_EQ(L.transfer.offset, 0u) << row.legend;
    }
    sornet_machine_store(L, sornet_machine_load(L), row.from);
    sent_frames(L, kRingPort);
    ASSERT_EQ(link_state_of(sornet_machine_load(L)), link_state_of(row.from)) << row.legend;

    sornet_machine_event(L, row.event, row.arg);
    const link_machine_t now = sornet_machine_load(L);
    EXPECT_STREQ(link_state_text(link_state_of(now)), link_state_text(row.to)) << row.legend;
    EXPECT_EQ(frames_text(sent_frames(L, kRingPort)), row.frames) << row.legend;
    EXPECT_EQ(now.status, row.status) << row.legend;
    EXPECT_EQ(now.flags, row.flags) << row.legend;
    EXPECT_EQ(now.awaiting, row.awaiting) << row.legend;
    EXPECT_EQ(now.timeouts, row.timeouts) << row.legend;
    EXPECT_EQ(now.restarts, row.restarts) << row.legend;
    if (now.activity == kLinkIdle && row.from.activity == kLinkFileTransfer) {
      EXPECT_FALSE(L.transfer.file.is_open()) << row.legend << ": the file is closed at the end";
    }
  }
}

// The worker reads the status as soon as it sees the link state back at idle: the ending stores
// the status first. A store of only the changed words keeps a worker's concurrent start intact.
TEST(LinkMachine, EndingStoresTheStatusBeforeTheLinkState) {
  std::optional<sornet_link> slot;
  sornet_link& L = fresh_link(slot, kRingPort);
  const link_machine_t running = in_transfer(kTxCodeDone);
  sornet_machine_store(L, sornet_machine_load(L), running);
  link_machine_t end = running;
  end.activity = kLinkIdle;
  end.status = kTxStatusDone;
  // A store that changes only the status leaves the link state: what a reader in between sees.
  link_machine_t status_only = running;
  status_only.status = kTxStatusDone;
  sornet_machine_store(L, running, status_only);
  EXPECT_EQ(L.ctl.link_state.load(), kLinkFileTransfer);
  sornet_machine_store(L, status_only, end);
  EXPECT_EQ(L.ctl.link_state.load(), kLinkIdle);
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusDone);
  // Words the transition did not change are not written: the worker's start survives a main-loop
  // event decided on an older snapshot.
  const link_machine_t before = sornet_machine_load(L);
  sornet_start_activity(L, 1);
  link_machine_t period = before;
  period.flags |= kFlagConfigPeriod;
  sornet_machine_store(L, before, period);
  EXPECT_EQ(L.ctl.link_state.load(), kLinkFileTransfer);
  EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusRunning);
}

// The diagram in docs/ARCHITECTURE.md is the one the code gives.
TEST(LinkMachine, DiagramInTheArchitectureDocumentMatchesTheCode) {
  const char* source = std::getenv("ORVA_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "ORVA_SOURCE_DIR not set";
  std::ifstream in(std::string(source) + "/docs/ARCHITECTURE.md");
  ASSERT_TRUE(in.good());
  std::string line, drawn;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "<!-- link machine: begin -->") {
      inside = true;
    } else if (line == "<!-- link machine: end -->") {
      inside = false;
    } else if (inside && line.find(" --") != std::string::npos) {
      drawn += line + "\n";
    }
  }
  EXPECT_EQ(drawn, link_machine_diagram()) << "the diagram the code gives:\n" << link_machine_diagram();
}

}  // namespace
