// snapwright program entry.
#include "capture/snapwright.h"
#include "common/program_info.h"

namespace {

// The option string of parseOptions: -w and -h take a value, so "--help" is the long form only.
constexpr const char* kOptions = "w:h:q:f:n:v:b:p:i";

constexpr const char* kUsage =
    "usage: snapwright [-q QUALITY] [-f PATH] [-b TEXT] [-p POSITION] [-i] [-n TEXT] [-v TEXT]\n"
    "                  [-w VALUE] [-h VALUE]\n"
    "       snapwright --help | --version\n"
    "Takes one picture and writes it as a JPEG file with its EXIF header, then ends.\n"
    "  -q QUALITY   JPEG quality; above 97 counts as 97 (default 0)\n"
    "  -f PATH      the picture's file, renamed onto PATH once whole; without it the run fails\n"
    "  -b TEXT      banner text (at most 511 characters)\n"
    "  -p POSITION  banner position: TOP, BOTTOM (a band outside the picture), ITOP, IBOTTOM\n"
    "               (over the picture); anything else draws no banner\n"
    "  -i           a vegetation-index (NDVI) picture from two frames, with its legend\n"
    "  -n TEXT, -v TEXT  handed to the JPEG writer; no effect on the picture\n"
    "  -w VALUE, -h VALUE  accepted and ignored (the picture is always 2592 x 1944)\n"
    "exit status: 0 picture taken, 255 failure, 1 the capture device could not be closed\n";

}  // namespace

int main(int argc, char** argv) {
  if (const ProgramInfo info = program_info_request(argc, argv, kOptions); info != ProgramInfo::none)
    return program_info_print(info, "snapwright", kUsage);
  return snapwright_main(argc, argv);
}
