// orva-busview: draws the simulated bus's record (orva-bus --record) as SVG on standard output.
//
//   orva-busview RECORD > bus.svg
#include <cstdio>
#include <fstream>
#include <iostream>

#include "busview.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orva-busview RECORD > bus.svg\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  auto r = in ? busview::parse(in) : std::nullopt;
  if (!r) {
    std::fprintf(stderr, "orva-busview: %s is not a bus record\n", argv[1]);
    return 1;
  }
  busview::draw_svg(*r, std::cout);
  return std::cout.good() ? 0 : 1;
}
