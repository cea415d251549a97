// Death tests in the "threadsafe" style re-execute the test program; under an emulator the host
// cannot start that foreign program by itself, so such a test skips there instead of failing.
#pragma once

#include <gtest/gtest.h>

#ifdef ORVA_TEST_UNDER_EMULATOR
#define ORVA_SKIP_WITHOUT_REEXEC() \
  GTEST_SKIP() << "a threadsafe death test re-executes the test program, which the emulator's host cannot start"
#else
#define ORVA_SKIP_WITHOUT_REEXEC() static_cast<void>(0)
#endif
