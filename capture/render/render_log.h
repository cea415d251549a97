// The renderer's diagnostics, on standard error with the program's prefix.
#pragma once

#include <cstdio>

#define RENDER_ERR(fmt, ...) \
  std::fprintf(stderr, "[snapwright] func %s() [line %d] : " fmt, __func__, __LINE__, ##__VA_ARGS__)
