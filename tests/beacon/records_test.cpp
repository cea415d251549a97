// lanbeacon without the system records: it cannot know the serial number, model or web port, so it
// must stop before writing a description. Runs in an IPC namespace of its own with no peers; a
// sysinfo segment too small for the record makes the attach fail.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/sysinfo.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace fs = std::filesystem;

namespace {

struct LogLine {
  int level;
  std::string text;
};

// Every line lanbeacon left on the logger queue (no log process drains it here).
std::vector<LogLine> drain_log_queue() {
  std::vector<LogLine> out;
  const int q = msgget(kLoggerKey, 0);
  if (q < 0) return out;
  log_msg m{};
  while (msgrcv(q, &m, kLogMsgBodySize, 0, IPC_NOWAIT) >= 0)
    out.push_back({m.level, std::string(field_text(m.text))});
  return out;
}

TEST(BeaconRecords, WithoutTheRecordsItLogsAndEndsBeforeWritingAnything) {
  const std::string root = test_support::root();
  ASSERT_FALSE(root.empty()) << "runs inside a simulated camera";
  const int small = shmget(kSysinfoKey, 16, IPC_CREAT | IPC_EXCL | 0660);
  ASSERT_GE(small, 0) << "a sysinfo segment already exists in this IPC namespace";

  const test_support::Finished run = test_support::run({"lanbeacon", "-a", "192.0.2.1"});
  shmctl(small, IPC_RMID, nullptr);
  EXPECT_EQ(run.status, 255) << run.out << run.err;

  EXPECT_TRUE(fs::is_empty(fs::path(root) / "var/www"));
  bool reported = false;
  for (const LogLine& l : drain_log_queue()) {
    EXPECT_EQ(l.text.find("Will try to write"), std::string::npos) << l.text;
    if (l.text.find("Can't attach the system records") != std::string::npos) reported = l.level == 1;
  }
  EXPECT_TRUE(reported);
}

}  // namespace
