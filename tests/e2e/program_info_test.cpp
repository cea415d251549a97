// Every program answers --help and --version on standard output with status 0 and starts none of
// its work: in this test's own IPC namespace, where nothing else runs, not even the log queue that
// each program opens first may exist afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

// The System V objects of this namespace, one line each (the listings' headers left out).
std::vector<std::string> ipc_objects() {
  std::vector<std::string> found;
  for (const char* listing : {"/proc/sysvipc/msg", "/proc/sysvipc/shm", "/proc/sysvipc/sem"}) {
    std::ifstream in(listing);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) found.push_back(std::string(listing) + ": " + line);
  }
  return found;
}

struct Case {
  const char* program;
  std::vector<std::string> options;  // ahead of the request, which they must not hide
};

class ProgramInfo : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramInfo, HelpAndVersionOnStandardOutputWithoutStartingWork) {
  const Case& c = GetParam();
  // Empty where the test runs as root (a namespace of its own); otherwise at least unchanged.
  const std::vector<std::string> before = ipc_objects();
  for (const std::string request : {"--help", "--version"}) {
    std::vector<std::string> args{c.program};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(request);
    // A program that started its work would wait on its devices or serve for ever.
    const test_support::Finished done = test_support::run(args, {}, std::chrono::seconds(20));
    SCOPED_TRACE(c.program + (" " + request));
    EXPECT_FALSE(done.overran);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    if (request == "--version") {
      EXPECT_EQ(done.out, std::string(c.program) + " " + ORVA_PROJECT_VERSION + "\n");
    } else {
      const std::string head = std::string("usage: ") + c.program;
      EXPECT_TRUE(done.out.rfind(head, 0) == 0 && done.out.size() > head.size() &&
                  (done.out[head.size()] == ' ' || done.out[head.size()] == '\n'))
          << done.out;
    }
    EXPECT_EQ(ipc_objects(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramInfo,
                         ::testing::Values(Case{"snapwright", {"-h", "480", "-q", "90", "-i"}},
                                           Case{"sornet", {}},
                                           Case{"lanbeacon", {"-i", "eth0"}},
                                           Case{"orva-sysinfo", {}},
                                           Case{"orva-config", {"--port", "/dev/null"}},
                                           Case{"orva-capparam", {}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.program;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
