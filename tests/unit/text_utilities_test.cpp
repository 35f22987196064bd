/*
 * Pins the text helpers used around running processes: lossy UTF-8 decoding, full Unicode
 * lowercasing, the wording of exit statuses, and building a Windows command line from a program
 * and its arguments. Each test is a table of inputs and exact expected outputs, so a change in any
 * helper's rules shows up as one specific mismatched case.
 */
#include <gtest/gtest.h>

#include "process_runner.hpp"
#include "utf8_text.hpp"

namespace kolva {
namespace {

// Each broken sequence yields one replacement character, while bytes that cannot start or continue
// a valid sequence where they stand are replaced one by one; e.g. the surrogate case yields three.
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
  // Streaming the input makes a failure name the case.
  for (const Case& c : cases)
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Lowercasing uses context: a capital sigma becomes the final form only at a word's end, so a
// sigma standing alone maps to the ordinary small form. Characters outside the basic plane are
// mapped too.
TEST(ToLowerFull, UsesTheFullUnicodeMapping) {
  EXPECT_EQ(to_lower_full("The Object ALREADY Exists.\r\n"), "the object already exists.\r\n");
  EXPECT_EQ(to_lower_full("\u042D\u041B\u0415\u041C\u0415\u041D\u0422 \u00C4\u00D6\u00DC"),
            "\u044D\u043B\u0435\u043C\u0435\u043D\u0442 \u00E4\u00F6\u00FC");
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");  // one character becomes two
  // A capital sigma at the end of a word becomes the final sigma.
  EXPECT_EQ(to_lower_full("\u039F\u03A3 \u03A3\u039F \u039F\u03A3."),
            "\u03BF\u03C2 \u03C3\u03BF \u03BF\u03C2.");
  EXPECT_EQ(to_lower_full("\u03A3"), "\u03C3");
  EXPECT_EQ(to_lower_full("\u2160 \uFF21 \U00010400"), "\u2170 \uFF41 \U00010428");
}

// Statuses up to 0x7FFFFFFF print in decimal; any with the top bit set print as lowercase hex with
// 0x, e.g. 0xC0000005 as 0xc0000005.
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

// Returns nullopt where no quoting can carry the text: a double quote in the program name, or a
// NUL byte in the program or any argument. The last case shows that a program path with spaces
// still succeeds.
TEST(WindowsCommandLine, RefusesWhatNoLineCanCarry) {
  using namespace std::string_literals;
  EXPECT_EQ(windows_command_line("C:\\a\" evil.exe", {}), std::nullopt);  // would start C:\a.exe
  // The s suffix keeps the embedded NUL, which a plain character array would cut off.
  EXPECT_EQ(windows_command_line("net\0sh"s, {}), std::nullopt);
  EXPECT_EQ(windows_command_line("netsh", {"route", "a\0b"s}), std::nullopt);
  EXPECT_EQ(windows_command_line("C:\\Program Files\\xray\\xray.exe", {"-c", "C:\\x y\\config.json"}),
            R"("C:\Program Files\xray\xray.exe" -c "C:\x y\config.json")");
}

}  // namespace
}  // namespace kolva
