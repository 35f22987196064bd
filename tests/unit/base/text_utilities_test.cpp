/*
 * Exercises the UTF-8 and UTF-16 helpers and the exit-status and command-line helpers by calling
 * each directly on tables of inputs and comparing the results byte for byte. The tests share no
 * state, and the order in which they run does not matter.
 */
#include <gtest/gtest.h>

#include "base/process_runner.hpp"
#include "base/utf8_text.hpp"

namespace kolva {
namespace {

// A cut sequence whose first bytes were valid becomes a single U+FFFD. A byte that can begin
// nothing, or that ends a valid prefix early, gets its own replacement, so the surrogate case
// yields three.
TEST(Utf8Lossy, ReplacesEachMaximalBrokenSequenceWithOneReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \u0416", "plain \u0416"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82"
       "x",
       "\uFFFD"
       "x"},                                   // a cut three-byte sequence is one replacement
      {"\xF0\x9F\x98", "\uFFFD"},              // cut at the end
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // an overlong form: two bytes that start nothing
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// These arrays are built by hand because a u"" literal cannot spell an unpaired surrogate. Any
// surrogate without its partner makes the whole conversion fail, not just that code unit.
TEST(Utf16ToUtf8, ConvertsEveryPlaneAndRefusesUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u""), "");
  EXPECT_EQ(utf16_to_utf8(u"C:\\ProgramData"), "C:\\ProgramData");
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\u0416\u2014\U0001F600"), "\u00e9\u0416\u2014\U0001F600");
  const char16_t lone_high[] = {u'a', 0xD83D, u'b'};
  const char16_t lone_low[] = {u'a', 0xDE00};
  const char16_t high_at_end[] = {u'a', 0xD83D};
  const char16_t swapped[] = {0xDE00, 0xD83D};
  // The braced pair gives an explicit length, so no terminator is read and the lone surrogate sits
  // at a known position.
  EXPECT_EQ(utf16_to_utf8({lone_high, 3}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8({lone_low, 2}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8({high_at_end, 2}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8({swapped, 2}), std::nullopt);
}

TEST(Utf16ToUtf8Lossy, ReplacesEachUnpairedSurrogate) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"\u00e9\u0416\U0001F600"), "\u00e9\u0416\U0001F600");
  const char16_t lone_high[] = {u'a', 0xD83D, u'b'};
  const char16_t high_at_end[] = {u'a', 0xD83D};
  // The leading low surrogate cannot pair with anything before it. It is replaced, and the
  // following high and low surrogates still form the emoji, so the conversion picks up again after
  // a bad unit.
  const char16_t swapped[] = {0xDE00, 0xD83D, 0xDE00};
  EXPECT_EQ(utf16_to_utf8_lossy({lone_high, 3}), "a\uFFFDb");
  EXPECT_EQ(utf16_to_utf8_lossy({high_at_end, 2}), "a\uFFFD");
  EXPECT_EQ(utf16_to_utf8_lossy({swapped, 3}), "\uFFFD\U0001F600");
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("debug,kolva_helper=trace"));
  // U+10FFFF is the highest accepted code point; the F4 90 80 80 case below it is the first value
  // past that limit.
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

// The lowered text can differ in length from the input, and some characters are lowered according
// to the characters around them.
TEST(ToLowerFull, UsesTheFullUnicodeMapping) {
  EXPECT_EQ(to_lower_full("The Object ALREADY Exists.\r\n"), "the object already exists.\r\n");
  EXPECT_EQ(to_lower_full("\u042D\u041B\u0415\u041C\u0415\u041D\u0422 \u00C4\u00D6\u00DC"),
            "\u044D\u043B\u0435\u043C\u0435\u043D\u0442 \u00E4\u00F6\u00FC");
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");  // one character becomes two
  // A capital sigma at the end of a word becomes the final sigma.
  EXPECT_EQ(to_lower_full("\u039F\u03A3 \u03A3\u039F \u039F\u03A3."),
            "\u03BF\u03C2 \u03C3\u03BF \u03BF\u03C2.");
  // A sigma standing alone does not count as the end of a word, so it lowers to the ordinary small
  // sigma.
  EXPECT_EQ(to_lower_full("\u03A3"), "\u03C3");
  // A numeral form, a fullwidth letter and a four-byte character outside the Basic Multilingual
  // Plane are all lowered too.
  EXPECT_EQ(to_lower_full("\u2160 \uFF21 \U00010400"), "\u2170 \uFF41 \U00010428");
}

// Only the ends are trimmed, so the blank inside "a b" stays.
TEST(TrimUnicodeWhiteSpace, TakesEveryWhiteSpaceCharacterOffBothEndsAndNothingElse) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t\r\n a b \v\f", "a b"},
      {"\u3000\u00a0\u0085x\u2028\u2029\u202f\u205f\u1680\u2000\u200a", "x"},
      {"\u200bx\u180e", "\u200bx\u180e"},      // zero-width and Mongolian vowel separator are no White_Space
      {"\x1cx\x1f", "\x1cx\x1f"},              // nor are the information separators
      {"\xff x \xe2\x80", "\xff x \xe2\x80"},  // bytes that are not UTF-8 count as text
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

// Values up to 0x7FFFFFFF print in decimal. Once the top bit is set, the value prints as lowercase
// hex with a 0x prefix.
TEST(ExitStatusText, IsDecimalUnlessTheTopBitIsSet) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0x7FFFFFFF), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0x80000000), "exit code: 0x80000000");
  EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0xFFFFFFFF), "exit code: 0xffffffff");
}

TEST(WindowsCommandLine, QuotesOnlyWhatTheChildWouldOtherwiseSplitOrLose) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"interface", "ipv6", "add", "route", "::/0", "interface=1", "metric=1", "store=active"},
       R"("netsh" interface ipv6 add route ::/0 interface=1 metric=1 store=active)"},
      {{""}, R"("netsh" "")"},
      {{"a b", "tab\there"}, "\"netsh\" \"a b\" \"tab\there\""},
      {{R"(say "hi")"}, R"("netsh" "say \"hi\"")"},
      {{R"(C:\dir\)"}, R"("netsh" C:\dir\)"},
      {{R"(C:\my dir\)"}, R"("netsh" "C:\my dir\\")"},
      {{R"(a\"b)"}, R"("netsh" "a\\\"b")"},
      {{R"(a\\b c)"}, R"("netsh" "a\\b c")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows_command_line("netsh", c.args), c.line);
}

// The result is nullopt when the program name holds a quote, which cannot be escaped inside its
// quotes, or when the program or any argument holds an embedded NUL.
TEST(WindowsCommandLine, RefusesWhatNoLineCanCarry) {
  using namespace std::string_literals;
  EXPECT_EQ(windows_command_line("C:\\a\" evil.exe", {}), std::nullopt);  // would start C:\a.exe
  EXPECT_EQ(windows_command_line("net\0sh"s, {}), std::nullopt);
  EXPECT_EQ(windows_command_line("netsh", {"route", "a\0b"s}), std::nullopt);
  EXPECT_EQ(windows_command_line("C:\\Program Files\\xray\\xray.exe", {"-c", "C:\\x y\\config.json"}),
            R"("C:\Program Files\xray\xray.exe" -c "C:\x y\config.json")");
}

}  // namespace
}  // namespace kolva
