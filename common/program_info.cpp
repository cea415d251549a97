// --help and --version of every program.
#include "common/program_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

ProgramInfo program_info_request(int argc, char* const argv[], std::string_view optstring) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (word == "--help") return ProgramInfo::help;
    if (word == "--version") return ProgramInfo::version;
    // Operands may stand between options (getopt permutes); other long words are not ours.
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') continue;
    // A cluster of short options: the first that takes a value takes the rest of the word, or the
    // next word when it ends the cluster.
    for (size_t k = 1; k < word.size(); ++k) {
      const char c = word[k];
      const size_t at = c == ':' ? std::string_view::npos : optstring.find(c);
      if (at != std::string_view::npos && at + 1 < optstring.size() && optstring[at + 1] == ':') {
        if (k + 1 == word.size()) ++i;
        break;
      }
    }
  }
  return ProgramInfo::none;
}

const char* orva_version() { return ORVA_VERSION; }

int program_info_print(ProgramInfo what, const char* name, const char* usage) {
  if (what == ProgramInfo::version) std::printf("%s %s\n", name, orva_version());
  else if (what == ProgramInfo::help) std::fputs(usage, stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", name, std::strerror(errno));
    return 1;
  }
  return 0;
}
