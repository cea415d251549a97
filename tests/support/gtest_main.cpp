// main() of the whole-program test programs. CTest runs each such program as one test, so a case
// that skips must show: a run with a skipped case and no failure exits 77, which their tests carry as
// SKIP_RETURN_CODE. A failure still fails the run, whatever else was skipped.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return 77;
  return status;
}
