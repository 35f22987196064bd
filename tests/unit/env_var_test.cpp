/*
 * Checks three helpers that give std::nullopt rather than mangled text on bad input: converting
 * UTF-16 to UTF-8, validating UTF-8, and reading an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "env_var.hpp"

namespace kolva {
namespace {

TEST(Utf16ToUtf8, ConvertsEveryPlaneAndRefusesUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u""), "");
  EXPECT_EQ(utf16_to_utf8(u"C:\\ProgramData"), "C:\\ProgramData");
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\u0416\u2014\U0001F600"), "\u00e9\u0416\u2014\U0001F600");
  // These are arrays without a terminator, so each call passes the length. They hold a high
  // surrogate before a plain unit, a low surrogate alone, a high surrogate as the last unit, and a
  // low surrogate before a high one; each must yield std::nullopt.
  const char16_t lone_high[] = {u'a', 0xD83D, u'b'};
  const char16_t lone_low[] = {u'a', 0xDE00};
  const char16_t high_at_end[] = {u'a', 0xD83D};
  const char16_t swapped[] = {0xDE00, 0xD83D};
  EXPECT_EQ(utf16_to_utf8({lone_high, 3}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8({lone_low, 2}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8({high_at_end, 2}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8({swapped, 2}), std::nullopt);
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("debug,kolva_helper=trace"));
  EXPECT_TRUE(is_valid_utf8("\u00e9\u0416\u2014\U0001F600\U0010FFFF"));
  EXPECT_FALSE(is_valid_utf8("\x80"));              // stray continuation byte
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

// An empty value must come back as an empty string, distinct from an unset variable. A value
// holding a byte that is not valid UTF-8 gives std::nullopt, just as an unset one does.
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
