// --help and --version, the same in every program: found where the program's own option parser
// would read an option, and answered on standard output before any of the program's work starts
// (no log queue, no records, no devices), so a firmware engineer can ask any installed program.
#pragma once

#include <string_view>

enum class ProgramInfo { none, help, version };

// What the command line asks for. `optstring` is the program's getopt option string: the word after
// an option that takes a value is that value, so "snapwright -b --help" is a banner text, not a
// request. Words after "--" are operands.
ProgramInfo program_info_request(int argc, char* const argv[], std::string_view optstring);

// The version of the build, the project's own (one place: the CMake project).
const char* orva_version();

// Prints `usage` (help) or "NAME VERSION" (version) on standard output. The exit status for the
// program: 0, or 1 when standard output could not take it (a reader that stops early must not see
// a silent success).
int program_info_print(ProgramInfo what, const char* name, const char* usage);
