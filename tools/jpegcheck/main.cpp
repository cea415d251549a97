// orva-jpegcheck FILE...: one line per picture, "FILE ok WIDTHxHEIGHT DATE" or "FILE bad: why";
// exit 1 when any picture is not whole, 2 on a usage error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "jpegcheck.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orva-jpegcheck FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::printf("%s bad: cannot be read\n", argv[i]);
      status = 1;
      continue;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const jpeg_check c = check_jpeg(bytes);
    if (c.whole) {
      std::printf("%s ok %ux%u %s\n", argv[i], c.width, c.height,
                  c.exif_date.empty() ? "-" : c.exif_date.c_str());
    } else {
      std::printf("%s bad: %s\n", argv[i], c.problem.c_str());
      status = 1;
    }
  }
  return status;
}
