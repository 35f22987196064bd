/*
 * Tests LogRegex::compile and search in several ways: tables of pattern-and-message cases with an
 * expected answer, some also checked against std::regex in ECMAScript mode; seeded random patterns
 * from the syntax both share, compared with std::regex; patterns that compile must refuse with a
 * non-empty error; and limits on program size, nesting depth and mebibyte-long messages. The last
 * suite passes whole settings through LogFilter::parse and asks LogFilter::matches about one
 * error-level record. The search helper and the PrintTo overloads are shared by the parameterized
 * suites, and gtest uses PrintTo to show each failing case.
 */
#include "base/log_regex.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <string_view>

#include "base/logger.hpp"

namespace kolva {
namespace {

// 1048576 bytes, the length of the long messages below.
constexpr std::size_t kMiB = 1024 * 1024;

// Compiles and searches in one step. A refused pattern counts as a test failure and makes search
// return false. gtest builds the streamed message only when the expectation fails, so error() is
// only read when no regex is held.
bool search(std::string_view pattern, std::string_view text) {
  const auto regex = LogRegex::compile(pattern);
  EXPECT_TRUE(regex.has_value()) << pattern << ": " << regex.error();
  return regex && regex->search(text);
}

// One row of a match table: the message is searched for the pattern and the answer must equal
// matches.
struct MatchCase {
  std::string_view pattern;
  std::string_view message;
  // The expected search result, and also the expected std::regex_search result when
  // same_in_ecmascript is set.
  bool matches;
  // The old matcher (std::regex, ECMAScript) reads this pattern the same way and agrees.
  bool same_in_ecmascript;
};

// gtest prints this for a failing row instead of the raw bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << '/' << c.pattern << "/ on \"" << c.message << '"';
}

// One fixture shared by the four match tables below; each INSTANTIATE_TEST_SUITE_P adds its rows
// to the same test body.
class LogRegexMatches : public ::testing::TestWithParam<MatchCase> {};

// The case passes only if LogRegex gives the expected answer and, for flagged rows, std::regex
// gives it too.
TEST_P(LogRegexMatches, FindsAMatchAnywhereInTheMessage) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(search(c.pattern, c.message), c.matches);
  if (c.same_in_ecmascript) {
    // std::regex needs a std::string, so the views are copied. It is built only for rows whose
    // syntax reads the same in ECMAScript, because the other rows use syntax it reads differently
    // or rejects.
    const std::regex old(std::string(c.pattern), std::regex::ECMAScript);
    EXPECT_EQ(std::regex_search(std::string(c.message), old), c.matches) << "ECMAScript disagrees";
  }
}

// What users write to pick lines out of the service log; the old matcher gave the same answers.
INSTANTIATE_TEST_SUITE_P(
    OrdinaryPatterns, LogRegexMatches,
    ::testing::Values(
        MatchCase{"tun_up", "[tun_ctrl] tun_up: starting xray", true, true},
        MatchCase{"tun_up", "[tun_ctrl] tun_down", false, true}, MatchCase{"", "anything", true, true},
        MatchCase{"", "", true, true}, MatchCase{"x", "", false, true},
        MatchCase{"tun_up|tun_down", "[tun_ctrl] tun_down done", true, true},
        MatchCase{"tun_up|tun_down", "[tun_ctrl] tun_sideways", false, true},
        MatchCase{"^\\[service\\]", "[service] installing", true, true},
        MatchCase{"^\\[service\\]", "x [service]", false, true},
        MatchCase{"exited$", "xray exited", true, true}, MatchCase{"exited$", "exited early", false, true},
        MatchCase{"^$", "", true, true}, MatchCase{"^Ping$", "Ping", true, true},
        MatchCase{"^Ping$", "Ping ", false, true}, MatchCase{"a.c", "abc", true, true},
        MatchCase{"a.c", "a\nc", false, true},
        MatchCase{"command: .*\\}", "[pipe_server] command: TunDown { adapter_name: \"kolva0\" }", true,
                  true},
        MatchCase{"command: .*\\}", "[pipe_server] command: Ping", false, true},
        MatchCase{"os error \\d+\\)", "spawn xray: File not found. (os error 2)", true, true},
        MatchCase{"os error \\d+\\)", "spawn xray: File not found. (os error )", false, true},
        MatchCase{"\\d{1,3}(\\.\\d{1,3}){3}", "route via 10.8.0.1 added", true, true},
        MatchCase{"\\d{1,3}(\\.\\d{1,3}){3}", "route via 10.8.0 added", false, true},
        MatchCase{"^0x[0-9A-F]{8}$", "0x80320007", true, true},
        MatchCase{"^0x[0-9A-F]{8}$", "0x8032000", false, true},
        MatchCase{"^0x[0-9A-F]{8}$", "0x8032000g", false, true},
        MatchCase{"[^a-z ]", "all lower case", false, true}, MatchCase{"[^a-z ]", "one Capital", true, true},
        MatchCase{"[a-]", "-", true, true}, MatchCase{"[\\d.]+ms", "took 12.5ms", true, true},
        MatchCase{"[\\w-]+\\.log", "opened kolva-helper.log", true, true},
        MatchCase{"\\s\\S", "a b", true, true}, MatchCase{"\\s\\S", "ab ", false, true},
        MatchCase{"\\W", "abc_123", false, true}, MatchCase{"\\D", "0123", false, true},
        MatchCase{"colou?r", "color", true, true}, MatchCase{"colou?r", "colouur", false, true},
        MatchCase{"ab+c", "ac", false, true}, MatchCase{"ab+c", "abbbc", true, true},
        MatchCase{"ab*c", "ac", true, true}, MatchCase{"a{2}", "a", false, true},
        MatchCase{"a{2}", "baab", true, true}, MatchCase{"^a{2,}$", "aaaaa", true, true},
        MatchCase{"^a{2,}$", "a", false, true}, MatchCase{"^a{2,3}$", "aaaa", false, true},
        MatchCase{"^a{2,3}$", "aaa", true, true}, MatchCase{"^a{0}b$", "b", true, true},
        MatchCase{"^(ab){2}$", "abab", true, true}, MatchCase{"^(?:ab)+c", "ababc", true, true},
        MatchCase{"^(?:ab)+c", "abac", false, true}, MatchCase{"x*?y", "xxy", true, true},
        MatchCase{"x+?y", "y", false, true}, MatchCase{"^a??b$", "ab", true, true},
        MatchCase{"^a{2,3}?$", "aaa", true, true}, MatchCase{"(a|ab)(c|bcd)(d*)", "abcd", true, true},
        MatchCase{"^(a*)*$", "aaaa", true, true}, MatchCase{"^(a*)*b", "aaaa", false, true},
        MatchCase{"^(a|)+$", "aaa", true, true}, MatchCase{"\\bup\\b", "tunnel up now", true, true},
        MatchCase{"\\bup\\b", "setup done", false, true}, MatchCase{"\\Bup", "setup done", true, true},
        MatchCase{"\\t\\n", "a\t\nb", true, true}, MatchCase{"\\x41\\u0042", "xABx", true, true},
        MatchCase{"\\.\\\\\\{\\}\\*\\+\\?\\(\\)\\|\\^\\$\\[\\]", "a.\\{}*+?()|^$[]b", true, true},
        MatchCase{"\\/\\-\\#", "path/-#", true, false},  // "-" and "#" escaped are literals here
        MatchCase{"a]", "a]", true, true}, MatchCase{"a}", "a}", true, true}));

// Where the filter's syntax differs from ECMAScript's, and where it works on code points.
INSTANTIATE_TEST_SUITE_P(
    FilterSyntaxAndUnicode, LogRegexMatches,
    ::testing::Values(
        // One code point, not one byte.
        MatchCase{"^.$", "\xC3\xA9", true, false}, MatchCase{"^..$", "\xC3\xA9", false, false},
        MatchCase{"^[^a]$", "\xF0\x9F\x98\x80", true, false},
        MatchCase{"^[\xC3\xA0-\xC3\xBF]+$", "\xC3\xA9\xC3\xA8", true, false},
        // Only "\n" stops ".": a carriage return is a character like any other.
        MatchCase{"a.b", "a\rb", true, false},
        // \d \w \s are Unicode.
        MatchCase{"^\\w+$", "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xBA\xD1\x81\xD0\xB8", true, false},
        MatchCase{"^\\d$", "\xD9\xA3", true, false},
        MatchCase{"\\s",
                  "a\xE3\x80\x80"
                  "b",
                  true, false},
        MatchCase{"\\bx\\b", "\xC3\xA9x", false, false},
        // Ill-formed bytes are one U+FFFD each: "." takes them, \w does not, \x{FFFD} names them.
        MatchCase{"^a.b$",
                  "a\xFF"
                  "b",
                  true, false},
        MatchCase{"^a.b$",
                  "a\xE2\x82"
                  "b",
                  true, false},
        MatchCase{"^a..b$",
                  "a\xE2\x82"
                  "b",
                  false, false},
        MatchCase{"^a\\x{FFFD}b$",
                  "a\xC0"
                  "b",
                  true, false},
        MatchCase{"^a\\x{FFFD}{2}b$",
                  "a\xC0\xAF"
                  "b",
                  true, false},
        MatchCase{"a\\wb",
                  "a\xFF"
                  "b",
                  false, false},
        MatchCase{"\\x{1F600}", "smile \xF0\x9F\x98\x80", true, false},
        MatchCase{"\\U0001F600", "smile \xF0\x9F\x98\x80", true, false},
        MatchCase{"\\u{e9}", "caf\xC3\xA9", true, false},
        // Flags.
        MatchCase{"(?i)XRAY exited", "xray Exited", true, false},
        MatchCase{"(?i)k", "\xE2\x84\xAA", true, false}, MatchCase{"(?i)[a-z]+$", "STOP", true, false},
        MatchCase{"(?i)[^a]", "A", false, false}, MatchCase{"(?i)[k]", "K", true, false},
        MatchCase{"(?i)[k]", "\xE2\x84\xAA", true, false}, MatchCase{"(?i)[\xE2\x84\xAA]", "k", true, false},
        MatchCase{"(?i)[s-t]", "\xC5\xBF", true, false}, MatchCase{"(?i)[^k]", "\xE2\x84\xAA", false, false},
        MatchCase{"(?i)\xD0\x9E\xD0\xA8\xD0\x98\xD0\x91\xD0\x9A\xD0\x90",
                  "\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0", true, false},
        // Orbits joined through upper-case mappings that no lower-case one gives back: the micro
        // sign with mu, the theta symbol with the capital theta symbol, the rounded ve with ve;
        // the Turkic dotted and dotless i stay apart.
        MatchCase{"(?i)\xC2\xB5", "\xCE\x9C", true, false},
        MatchCase{"(?i)\xCF\x91", "\xCF\xB4", true, false},
        MatchCase{"(?i)\xE1\xB2\x80", "\xD0\xB2", true, false}, MatchCase{"(?i)i", "\xC4\xB0", false, false},
        MatchCase{"(?i)I", "\xC4\xB1", false, false}, MatchCase{"(?i)\xCE\xBC", "\xC2\xB5", true, false},
        MatchCase{"a(?i:B)c", "aBc", true, false}, MatchCase{"a(?i:B)c", "abC", false, false},
        MatchCase{"(?i)a(?-i)B", "Ab", false, false}, MatchCase{"(?m)^b$", "a\nb\nc", true, false},
        MatchCase{"^b$", "a\nb\nc", false, false}, MatchCase{"(?s)a.b", "a\nb", true, false},
        MatchCase{"(?U)a+b", "aab", true, false}, MatchCase{"(?P<name>x)(?<other>y)", "xy", true, false},
        MatchCase{"\\Ax\\z", "x", true, false}, MatchCase{"\\<up\\>", "go up now", true, false},
        MatchCase{"\\b{start}up\\b{end}", "setup", false, false},
        MatchCase{"x\\b{end-half}", "x y", true, false}, MatchCase{"x\\b{start-half}", "x y", false, false},
        MatchCase{"^\\b{2}x", "x", true, false}, MatchCase{"[[:digit:][:upper:]]{2}", "aA1", true, false},
        MatchCase{"[[:^alpha:]]", "abc", false, false},
        // "]" first in a class is a literal (ECMAScript reads "[]" as an empty class).
        MatchCase{"[]x]", "a]b", true, false},
        // Stacked quantifiers are one more repetition each.
        MatchCase{"a*****b", "aaaa", false, false}, MatchCase{"a*****b", "aaab", true, false},
        MatchCase{"^a{2}{3}$", "aaaaaa", true, false}));

// Under (?i) a class is folded as a set of characters and only then negated, also a negated
// "[:name:]" inside brackets. \w \d \s need no folding: each holds every case of its members.
INSTANTIATE_TEST_SUITE_P(
    CaseFoldingBeforeNegation, LogRegexMatches,
    ::testing::Values(
        MatchCase{"(?i)[[:^lower:]]", "a", false, false}, MatchCase{"(?i)[[:^lower:]]", "A", false, false},
        MatchCase{"(?i)[[:^lower:]]", "\xC5\xBF", false, false},      // long s
        MatchCase{"(?i)[[:^lower:]]", "\xE2\x84\xAA", false, false},  // Kelvin sign
        MatchCase{"(?i)[[:^lower:]]", "1", true, false}, MatchCase{"[[:^lower:]]", "A", true, false},
        MatchCase{"(?i)[^[:^alpha:]]", "k", true, false},
        MatchCase{"(?i)[^[:^alpha:]]", "\xE2\x84\xAA", true, false},
        MatchCase{"(?i)[^[:^alpha:]]", "1", false, false},
        MatchCase{"(?i)[[:^graph:][:^lower:]]", "a", false, false},
        MatchCase{"(?i)[[:^upper:]x]", "X", true, false}, MatchCase{"(?i)[[:^ascii:]]", "k", false, false},
        MatchCase{"(?i)[[:^ascii:]]", "\xE2\x84\xAA", false, false},
        MatchCase{"(?i)[[:^ascii:]]", "\xC3\xA9", true, false},
        MatchCase{"(?i)[^[:ascii:]]", "\xE2\x84\xAA", false, false},
        MatchCase{"(?i:x)[[:^lower:]]", "xA", true, false}, MatchCase{"(?i)[^a]", "A", false, false},
        MatchCase{"(?i)[^\xC3\xA9]", "\xC3\x89", false, false},
        MatchCase{"(?i)\\W", "\xE2\x84\xAA", false, false}, MatchCase{"(?i)[\\W]", "\xC5\xBF", false, false},
        MatchCase{"(?i)[^\\w]", "K", false, false}, MatchCase{"(?i)[^\\W]", "\xE2\x84\xAA", true, false},
        MatchCase{"(?i)[^\\D]", "\xD9\xA3", true, false},
        MatchCase{"(?i)[^\\S]", "\xE3\x80\x80", true, false}));

// White space may stand before and after each number of a count (any Unicode white space, as \s
// knows it); after the comma only when a number follows.
INSTANTIATE_TEST_SUITE_P(
    BlanksInCounts, LogRegexMatches,
    ::testing::Values(MatchCase{"a{2, 3}", "aa", true, false}, MatchCase{"a{2, 3}", "a", false, false},
                      MatchCase{"^a{2, 3}$", "aaaa", false, false}, MatchCase{"\\d{ 2}", "12", true, false},
                      MatchCase{"\\d{ 2}", "1", false, false}, MatchCase{"^a{ 2 , 3 }$", "aaa", true, false},
                      MatchCase{"^a{2 }$", "aa", true, false}, MatchCase{"^a{2 ,}$", "aaaa", true, false},
                      MatchCase{"^a{ 2 ,}$", "a", false, false},
                      MatchCase{"^a{\t2\n,\r3\v}$", "aaa", true, false},
                      // Line separator, no-break space, ideographic space.
                      MatchCase{"^a{\xE2\x80\xA8 2\xC2\xA0,\xE3\x80\x80 3}$", "aaa", true, false},
                      MatchCase{"^a{ 2 }?$", "aa", true, false},
                      MatchCase{"^(?:ab){ 2}$", "abab", true, false},
                      // Not a named boundary: \b twice.
                      MatchCase{"^\\b{ 2}x", "x", true, false}));

// Small random patterns in the syntax both matchers share, on short messages: the search answers
// as ECMAScript does, however the operators nest. (Two levels of groups: deeper ones make the old
// matcher take exponential time on some of them.)
class SharedSyntaxGenerator {
 public:
  // A fixed seed gives the same sequence of patterns and messages on every run, so a reported
  // disagreement can be reproduced.
  explicit SharedSyntaxGenerator(unsigned seed) : random_(seed) {}

  // A pattern is one concatenation, or, one time in four, two concatenations joined by "|". depth
  // is passed down so that item can stop adding groups.
  std::string pattern(int depth = 0) {
    std::string out = concat(depth);
    if (pick(4) == 0) out += "|" + concat(depth);
    return out;
  }
  // Builds zero to eight characters from 'a', 'b', '\n' and 'c'. pick(4) is 0 to 3, so the index
  // never reaches the literal's terminator. The newline tests "." and the anchors.
  std::string message() {
    std::string out;
    for (int n = pick(9); n > 0; --n)
      out += "ab\nc"[pick(4)];
    return out;
  }

 private:
  // Uniform in [0, n - 1], so n must be at least 1. A fresh distribution is used on each call, and
  // all state lives in the engine.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  // One to three items in a row.
  std::string concat(int depth) {
    std::string out;
    for (int n = 1 + pick(3); n > 0; --n)
      out += item(depth);
    return out;
  }
  // Three of the twelve choices return an assertion with nothing appended, so an assertion is
  // never quantified. The other nine give an atom or a group, which then may get a quantifier.
  std::string item(int depth) {
    switch (pick(12)) {
      case 0:
        return "^";
      case 1:
        return "$";
      case 2:
        return "\\b";
      default:
        break;
    }
    static constexpr const char* kAtoms[] = {"a", "b", ".", "[ab]", "[^a]", "\\n", "c"};
    // Below depth 2, a group is chosen one time in three, half capturing and half not, and its
    // content recurses with depth + 1. Example: depth 0 opens a group, pattern(1) may open
    // another, and inside that pattern(2) gets atoms only, so groups nest at most two levels.
    std::string out = depth < 2 && pick(3) == 0 ? (pick(2) ? "(" : "(?:") + pattern(depth + 1) + ")"
                                                : kAtoms[pick(std::size(kAtoms))];
    // The two empty entries leave an item unquantified two times in nine.
    static constexpr const char* kQuantifiers[] = {"", "", "*", "+", "?", "{2}", "{1,}", "{0,2}", "{1,3}"};
    const char* quantifier = kQuantifiers[pick(std::size(kQuantifiers))];
    out += quantifier;
    // The lazy "?" is added only after a non-empty quantifier, one time in three. After an empty
    // one it would quantify the atom instead.
    if (*quantifier != 0 && pick(3) == 0) out += "?";
    return out;
  }

  // All draws share this engine, so changing the order or number of pick calls changes every
  // pattern that follows.
  std::mt19937 random_;
};

// 3000 patterns, each tried on 8 messages, gives 24000 comparisons. ASSERT stops at the first
// disagreement and prints the pattern and the message.
TEST(LogRegexAgainstEcmaScript, RandomPatternsOfTheSharedSyntaxAgree) {
  SharedSyntaxGenerator generate(20240501);
  for (int i = 0; i < 3000; ++i) {
    const std::string pattern = generate.pattern();
    const auto regex = LogRegex::compile(pattern);
    // Every generated pattern stays inside the shared syntax, so LogRegex must accept each one.
    ASSERT_TRUE(regex.has_value()) << pattern << ": " << regex.error();
    const std::regex old(pattern, std::regex::ECMAScript);
    for (int j = 0; j < 8; ++j) {
      const std::string message = generate.message();
      ASSERT_EQ(regex->search(message), std::regex_search(message, old))
          << "/" << pattern << "/ on \"" << message << '"';
    }
  }
}

// why is only printed in the case name and is never compared with the compiler's error text.
struct RefusedCase {
  std::string_view pattern;
  std::string_view why;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << '/' << c.pattern << "/ (" << c.why << ')';
}

class LogRegexRefuses : public ::testing::TestWithParam<RefusedCase> {};

// A refusal must come with a non-empty error message, whatever its wording.
TEST_P(LogRegexRefuses, ThePatternWithAReason) {
  const auto regex = LogRegex::compile(GetParam().pattern);
  ASSERT_FALSE(regex.has_value());
  EXPECT_FALSE(regex.error().empty());
}

// Each row names what makes its pattern invalid. The counts past 32 bits refuse instead of
// overflowing: 4294967296 is 2^32, one more than the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogRegexRefuses,
    ::testing::Values(RefusedCase{"(", "unclosed group"}, RefusedCase{"a)", "unopened group"},
                      RefusedCase{"[a", "unclosed class"}, RefusedCase{"[]", "a class is never empty"},
                      RefusedCase{"\\", "incomplete escape"}, RefusedCase{"*a", "nothing to repeat"},
                      RefusedCase{"a|*", "nothing to repeat"}, RefusedCase{"(?i)*", "flags cannot repeat"},
                      RefusedCase{"a{", "unclosed count"}, RefusedCase{"a{x}", "no count"},
                      RefusedCase{"a{,3}", "no lower count"}, RefusedCase{"a{3,2}", "range backwards"},
                      RefusedCase{"a{99999999999999999999}", "count past 32 bits"},
                      RefusedCase{"a{4294967296}", "count past 32 bits"},
                      RefusedCase{"\\99999999999999999999", "backreference"},
                      RefusedCase{"(a)\\1", "backreference"}, RefusedCase{"a(?=b)", "lookahead"},
                      RefusedCase{"a(?!b)", "negative lookahead"}, RefusedCase{"(?<=a)b", "lookbehind"},
                      RefusedCase{"(?<!a)b", "negative lookbehind"}, RefusedCase{"\\pL", "Unicode classes"},
                      RefusedCase{"\\p{Greek}", "Unicode classes"}, RefusedCase{"[a[b]]", "nested class"},
                      RefusedCase{"[a&&b]", "class intersection"}, RefusedCase{"[a--b]", "class difference"},
                      RefusedCase{"[\\d-z]", "range from a class"}, RefusedCase{"[z-a]", "range backwards"},
                      RefusedCase{"[\\b]", "assertion in a class"}, RefusedCase{"\\y", "unknown escape"},
                      RefusedCase{"\\e", "unknown escape"}, RefusedCase{"\\Z", "unknown escape"},
                      RefusedCase{"\\x4", "short hex"}, RefusedCase{"\\x{}", "empty hex"},
                      RefusedCase{"\\x{110000}", "past U+10FFFF"}, RefusedCase{"\\u{D800}", "surrogate"},
                      RefusedCase{"\\x{FFFFFFFFFFFFFFFFFFFF}", "hex past 32 bits"},
                      RefusedCase{"\\b{middle}", "unknown boundary"}, RefusedCase{"(?)", "empty flags"},
                      RefusedCase{"(?i-)a", "dangling negation"}, RefusedCase{"(?-i-s)a", "negation twice"},
                      RefusedCase{"(?ii)a", "duplicate flag"}, RefusedCase{"(?q)a", "unknown flag"},
                      RefusedCase{"(?x)a b", "verbose mode"}, RefusedCase{"(?-u)\\w", "byte mode"},
                      RefusedCase{"(?P<1a>x)", "bad group name"},
                      RefusedCase{"(?P<n>x)(?P<n>y)", "duplicate name"},
                      RefusedCase{"(?P=n)", "named backreference"}, RefusedCase{"\xFF", "invalid UTF-8"}));

// These refusals follow the white-space rules of BlanksInCounts. A blank after the comma needs an
// upper number, and only white space that \s knows may pad a number.
INSTANTIATE_TEST_SUITE_P(
    Counts, LogRegexRefuses,
    ::testing::Values(RefusedCase{"a{ ,3}", "no lower count"}, RefusedCase{"a{ }", "no count"},
                      RefusedCase{"a{2, }", "a blank after the comma but no upper count"},
                      RefusedCase{"a{1 2}", "two numbers"}, RefusedCase{"a{2 ", "unclosed count"},
                      RefusedCase{"a{2\xE2\x80\x8B}", "a zero width space is no white space"},
                      RefusedCase{"a{2\x1C}", "nor is a separator control"},
                      RefusedCase{"\\b{ start}", "a count without a number, not a boundary"}));

// count is chosen so the program lands exactly on kLogRegexMaxProgram. One more copy would be over
// the cap.
TEST(LogRegexLimits, TheProgramSizeIsCappedAndCountedRepetitionsCountEveryCopy) {
  // ^a{n} is n + 2 instructions with the anchor and the final one.
  const std::size_t count = kLogRegexMaxProgram - 2;
  const auto largest = LogRegex::compile("^a{" + std::to_string(count) + "}");
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->program_size(), kLogRegexMaxProgram);
  // Exactly count letters are needed, and count - 1 fails, so every copy of the repetition is
  // really in the program.
  EXPECT_TRUE(largest->search(std::string(count, 'a')));
  EXPECT_FALSE(largest->search(std::string(count - 1, 'a')));

  // Each pattern here goes over the cap: a{kLogRegexMaxProgram} is two instructions past it;
  // (?:a{1000}){1000} is a million copies; stacked counts multiply, so a{5} stacked seven times is
  // 5^7 = 78125 copies. (?:^) repeated is refused too, unlike the empty operands checked below.
  for (const std::string& pattern :
       {"a{" + std::to_string(kLogRegexMaxProgram) + "}", std::string("a{4294967295}"),
        std::string("(?:a{1000}){1000}"), std::string("(?:x{100}|y){1,1000}"),
        std::string("(?:^){4294967295}"), std::string("a{5}{5}{5}{5}{5}{5}{5}")}) {
    EXPECT_FALSE(LogRegex::compile(pattern).has_value()) << pattern;
  }
  // An operand that matches only the empty text costs nothing however often it repeats.
  EXPECT_TRUE(search("x(?:){4294967295}(?:a{0}){1,4294967295}y", "xy"));
}

TEST(LogRegexLimits, NestingDeeperThanTheLimitIsRefused) {
  // Builds depth opening parentheses, the letter a, and depth closing parentheses.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '(') + "a" + std::string(depth, ')');
  };
  // Exactly the limit is accepted, and one more level is refused.
  EXPECT_TRUE(search(nested(kLogRegexMaxNesting), "a"));
  EXPECT_FALSE(LogRegex::compile(nested(kLogRegexMaxNesting + 1)).has_value());
  // 100000 unclosed parentheses must be refused without using up the stack.
  EXPECT_FALSE(LogRegex::compile(std::string(100000, '(')).has_value());
  // Stacked quantifiers count toward the same nesting limit: a plus kLogRegexMaxNesting stars
  // compiles, and one more star does not.
  EXPECT_TRUE(search("a" + std::string(kLogRegexMaxNesting, '*'), "a"));
  EXPECT_FALSE(LogRegex::compile("a" + std::string(kLogRegexMaxNesting + 1, '*')).has_value());
}

// Worked count: 50 rounds of three class items each give 150 instructions, plus the final one,
// which makes 151. So the three classes per round cost one instruction each, however large their
// range sets are.
TEST(LogRegexLimits, ManyLargeClassesShareTheirRanges) {
  std::string pattern;
  // Each copy of its own would take some 1500 ranges, more than the cap in all.
  for (int i = 0; i < 50; ++i)
    pattern += "\\w\\W[\\w\\W\\d]";
  const auto regex = LogRegex::compile(pattern);
  ASSERT_TRUE(regex.has_value()) << regex.error();
  // The range data is shared between classes, so it does not count toward program_size.
  EXPECT_EQ(regex->program_size(), 151u);
}

// A message as long as the command line makes them (request paths logged in full), against the
// patterns that crashed or stalled the old matcher. Run under ASan: no deep recursion anywhere.
TEST(LogRegexLongMessages, AMebibyteIsMatchedWithoutRecursion) {
  // One MiB with no 'x', no '{' and no 'b', so every search below that needs one of them must scan
  // the whole message and fail.
  const std::string plain(kMiB, 'a');
  const std::string ending_in_x = plain + "x";
  const std::string command = "[pipe_server] command: TunDown { adapter_name: \"" + plain + "\" }";
  // Repeats a six-byte chunk that holds a newline until there is at least kMiB. 1048576 is not a
  // multiple of six, so the loop stops after 174763 chunks, at 1048578 bytes.
  std::string mixed;
  while (mixed.size() < kMiB)
    mixed += "\xD0\xBF\xFF a\n";

  EXPECT_TRUE(search(".*x", ending_in_x));
  EXPECT_FALSE(search(".*x", plain));
  EXPECT_TRUE(search("command.*\\}", command));
  EXPECT_FALSE(search("command.*\\{x", command));
  // Each failing search here, on a message with no 'b', is one that backtracking would retry for a
  // very long time. The matcher must answer in time and without deep recursion.
  EXPECT_FALSE(search("a*****b", plain));
  EXPECT_FALSE(search("(a|aa)*b", plain));
  EXPECT_FALSE(search("(?:a?){5}a{5}b", plain));
  // (?s) lets "." cross the newlines, so the capture group must run to \z over every code point,
  // ill-formed bytes included.
  EXPECT_TRUE(search("(?s)^(.)*\\z", mixed));
  // There is no 'x' in mixed, so each run of word characters is tried and every one fails.
  EXPECT_FALSE(search("\\b\\w+x", mixed));
}

// The faults the fuzzer found, as the service meets them: RUST_LOG with a pattern, one log call.
struct FuzzCase {
  // A whole filter setting: a level, "/", then a pattern.
  const char* setting;
  std::string message;
  // The expected answer of LogFilter::matches for an error-level record from target
  // "kolva_helper".
  bool passes;
};

// Prints the size instead of the message, since messages here reach a mebibyte.
void PrintTo(const FuzzCase& c, std::ostream* os) {
  *os << '"' << c.setting << "\" with a message of " << c.message.size() << " bytes";
}

// One parameterized fixture for the fuzz rows below.
class LogFilterFuzzCases : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(LogFilterFuzzCases, NeitherCrashNorStall) {
  const FuzzCase& c = GetParam();
  // parse returns a filter even when the pattern is refused. Rows (c) show that such a filter lets
  // every message through.
  const LogFilter filter = LogFilter::parse(c.setting);
  EXPECT_EQ(filter.matches(LogLevel::error, "kolva_helper", c.message), c.passes);
}

// Worked example for (d): "\d{1, }" has a blank after the comma but no upper number, which the
// Counts refusals reject. So that filter has no pattern and "anything" passes. "\d{ 1, 5}" is
// valid and fails on "(os error )", where no digit follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterFuzzCases,
    ::testing::Values(
        // (a) long messages: matched in a loop, not by recursion per character.
        FuzzCase{"error/.*x", std::string(40000, 'a') + "x", true},
        FuzzCase{"error/.*x", std::string(40000, 'a'), false},
        FuzzCase{"error/.*x", std::string(kMiB, 'a') + "x", true},
        FuzzCase{"debug/command.*\\}", "command: " + std::string(10000, '{') + "}", true},
        FuzzCase{"debug/command.*\\}", "command: " + std::string(kMiB, '{'), false},
        // (b) nested quantifiers: the same states are never tried twice at one position.
        FuzzCase{"error/a*****b", "aaaa", false}, FuzzCase{"error/a*****b", std::string(kMiB, 'a'), false},
        FuzzCase{"error/(a*)*b", std::string(100000, 'a'), false},
        // (c) counts past 32 bits are refused, and a refused pattern filters nothing.
        FuzzCase{"error/a{99999999999999999999}", "anything", true},
        FuzzCase{"error/\\99999999999999999999", "anything", true},
        FuzzCase{"error/a{4294967295}", "anything", true},
        // (d) blanks inside a count are accepted, so the pattern filters as written.
        FuzzCase{"error/os error \\d{ 1, 5}", "spawn xray: (os error )", false},
        FuzzCase{"error/os error \\d{ 1, 5}", "spawn xray: (os error 2)", true},
        FuzzCase{"error/os error \\d{1, }", "anything", true}));

}  // namespace
}  // namespace kolva
