#pragma once
// Tests that need a facility this machine may lack (a browser, a display,
// FUSE) skip themselves where it is missing; in CI, where scripts/setup-deps
// installs it, its absence is a failure, so CI cannot pass by skipping.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace lexoria::teste {

// Whether the CI environment variable is set to anything but "false" or "0".
inline bool em_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view v(ci);
  return !v.empty() && v != "false" && v != "0";
}

}  // namespace lexoria::teste

// Skips the test (or fails it in CI) when `presente` is false. Usable in a
// test body and in SetUp.
#define LEXORIA_EXIGIR(presente, motivo)                                    \
  if (!(presente)) {                                                        \
    if (::lexoria::teste::em_ci()) {                                        \
      FAIL() << motivo << " (obrigatório no CI)";                           \
    } else {                                                                \
      GTEST_SKIP() << motivo;                                               \
    }                                                                       \
  }
