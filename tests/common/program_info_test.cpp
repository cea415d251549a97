// Where --help and --version are found on a command line: only where the program's option parser
// would read an option, so a value that happens to be "--help" is still a value.
#include "common/program_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* legend;
  std::vector<std::string> args;  // after the program name
  ProgramInfo want;
};

constexpr const char* kSnapwright = "w:h:q:f:n:v:b:p:i";

class ProgramInfoRequest : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramInfoRequest, FoundOnlyInAnOptionsPlace) {
  std::vector<std::string> words{"snapwright"};
  words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(program_info_request(static_cast<int>(words.size()), argv.data(), kSnapwright), GetParam().want)
      << GetParam().legend;
}

INSTANTIATE_TEST_SUITE_P(
    Snapwright, ProgramInfoRequest,
    ::testing::Values(
        Case{"nothing asked", {"-q", "90", "-f", "a.jpg"}, ProgramInfo::none},
        Case{"alone", {"--help"}, ProgramInfo::help},
        Case{"after options and their values", {"-q", "90", "-i", "--version"}, ProgramInfo::version},
        Case{"after an operand (getopt permutes)", {"stray", "--help"}, ProgramInfo::help},
        Case{"the first of two wins", {"--version", "--help"}, ProgramInfo::version},
        Case{"-h keeps its value: the word after it", {"-h", "--help"}, ProgramInfo::none},
        Case{"-h 480 then the request", {"-h", "480", "--help"}, ProgramInfo::help},
        Case{"a banner text", {"-b", "--version"}, ProgramInfo::none},
        Case{"a value in the same word", {"-b--help"}, ProgramInfo::none},
        Case{"a cluster ending in a value option", {"-ib", "--help"}, ProgramInfo::none},
        Case{"a cluster of flags only", {"-i", "-ii", "--help"}, ProgramInfo::help},
        Case{"after the end of options", {"--", "--help"}, ProgramInfo::none},
        Case{"another long word", {"--helpme", "--versions"}, ProgramInfo::none},
        Case{"unknown letters take no value", {"-s", "--help"}, ProgramInfo::help},
        Case{"':' is never an option", {"-:", "--help"}, ProgramInfo::help}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(ProgramInfoRequest, ADaemonWithoutOptionsSeesEveryWord) {
  char name[] = "sornet", stray[] = "-b", help[] = "--help";
  char* argv[] = {name, stray, help, nullptr};
  EXPECT_EQ(program_info_request(3, argv, ""), ProgramInfo::help);
}

}  // namespace
