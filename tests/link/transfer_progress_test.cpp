// The progress line of a file transfer, "Sent %i bytes", read off the logger queue of a private IPC
// namespace while a transfer is driven step by step in memory: one line after the acknowledgement
// of every tenth full chunk, starting with the first.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/common/ipc_helpers.h"
#include "common/logger.h"
#include "link/SN_transfer.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

// The datalogger's acceptance of the chunk at offset.
std::vector<uint8_t> ack(uint8_t tran, uint32_t offset) {
  return request(1, 156,
                 {0, static_cast<uint8_t>(offset >> 24), static_cast<uint8_t>(offset >> 16),
                  static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)},
                 tran, kOwn);
}

// The "Sent" lines logged since the last call.
std::vector<std::string> progress_lines() {
  std::vector<std::string> out;
  for (const std::string& m : test_ipc::take_messages("SN_process", kLogLevelInfo))
    if (m.rfind("Sent ", 0) == 0) out.push_back(m);
  return out;
}

TEST(TransferProgress, LoggedAfterEveryTenthFullChunkFromTheFirst) {
  ASSERT_EQ(logger_init("sornet"), 0);
  struct Case {
    const char* legend;
    size_t size;
    bool resend_first;  // the first chunk times out once and is sent again
    // Per acknowledged chunk, by its offset: the line the next step logs, if any.
    std::vector<std::pair<uint32_t, std::string>> expect;
  };
  const Case cases[] = {
      {"empty file: one short message, no line", 0, false, {}},
      {"ten full chunks and an empty last one", 2560, false, {{0, "Sent 0 bytes\n"}}},
      {"a short eleventh chunk is not a full one", 2561, false, {{0, "Sent 0 bytes\n"}}},
      {"eleven full chunks", 2816, false, {{0, "Sent 0 bytes\n"}, {2560, "Sent 2560 bytes\n"}}},
      {"a resend logs nothing of its own", 2816, true, {{0, "Sent 0 bytes\n"}, {2560, "Sent 2560 bytes\n"}}},
      {"21 full chunks and a short one", 21 * 256 + 100, false,
       {{0, "Sent 0 bytes\n"}, {2560, "Sent 2560 bytes\n"}, {5120, "Sent 5120 bytes\n"}}},
  };
  const std::string file = ::testing::TempDir() + "progress.jpg";
  for (const Case& c : cases) {
    { std::ofstream(file, std::ios::binary) << std::string(c.size, 'p'); }
    std::optional<sornet_link> slot;
    sornet_link& L = fresh_link(slot);
    manual_clock clock;
    clock.attach(L);
    ASSERT_EQ(sornet_set_transfer_file(L, file.c_str(), "progress.jpg"), 1) << c.legend;
    sornet_start_activity(L, 1);
    sornet_machine_event(L, link_event::kLinkFree);  // the first chunk
    if (c.resend_first) {
      L.ctl.transfer_code.store(kTxCodeResend);
      sornet_machine_event(L, link_event::kLinkFree);
    }
    progress_lines();  // the file's name line and the like
    std::vector<std::pair<uint32_t, std::string>> logged;
    for (int guard = 0; L.ctl.link_state.load() == kLinkFileTransfer && guard < 100; ++guard) {
      const uint32_t offset = L.transfer.last_offset;
      ASSERT_EQ(deliver(L, ack(L.transfer.tran_nbr, offset)), kDispatchResponse) << c.legend << " at " << offset;
      sornet_machine_event(L, link_event::kLinkFree);
      for (const std::string& line : progress_lines()) logged.emplace_back(offset, line);
    }
    EXPECT_EQ(L.ctl.transfer_status.load(), kTxStatusDone) << c.legend;
    EXPECT_EQ(logged, c.expect) << c.legend;
  }
}

}  // namespace
