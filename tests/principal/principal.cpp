// The main of every test binary. Besides gtest's own work it tells ctest
// about skips: a binary in which some test skipped itself and none failed
// ends with status 77, which ctest shows as skipped instead of passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int resultado = RUN_ALL_TESTS();
  if (resultado == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return 77;
  return resultado;
}
