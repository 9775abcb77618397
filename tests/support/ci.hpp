#pragma once
// Tests that need a tool the machine may lack (a headless browser, say) skip
// without it on a developer's machine; in continuous integration (CI=true in
// the environment) the tool belongs to the set-up, so its absence fails them.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace korvel::testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace korvel::testing

// Skips the current test with `why`, or fails it under CI=true.
#define KORVEL_SKIP_OR_FAIL_IN_CI(why)                                              \
  do {                                                                              \
    if (::korvel::testing::running_in_ci()) {                                       \
      GTEST_FAIL() << why << " (CI=true: the CI machine must provide it)";         \
    } else {                                                                        \
      GTEST_SKIP() << why;                                                          \
    }                                                                               \
  } while (0)
