/*
 * Checks read_env_var: a set variable, even an empty one, comes back as its text, non-ASCII
 * characters included, while both an unset variable and one whose bytes are not valid UTF-8 give
 * nullopt.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/env_var.hpp"

namespace kolva {
namespace {

TEST(ReadEnvVar, GivesUnicodeValuesAndNothingForUnsetOrBrokenOnes) {
  ::setenv("KOLVA_TEST_ENV_TEXT", "C:\\ProgramData\u2014x", 1);
  ::setenv("KOLVA_TEST_ENV_EMPTY", "", 1);
  ::setenv("KOLVA_TEST_ENV_BROKEN", "debug\xff", 1);
  ::unsetenv("KOLVA_TEST_ENV_UNSET");
  EXPECT_EQ(read_env_var("KOLVA_TEST_ENV_TEXT"), "C:\\ProgramData\u2014x");
  EXPECT_EQ(read_env_var("KOLVA_TEST_ENV_EMPTY"), "");
  EXPECT_EQ(read_env_var("KOLVA_TEST_ENV_BROKEN"), std::nullopt);
  EXPECT_EQ(read_env_var("KOLVA_TEST_ENV_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace kolva
