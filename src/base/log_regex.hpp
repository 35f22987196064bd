// The regular expression of the log filter (the part of "RUST_LOG" after "/"): does the message
// contain a match of it anywhere?
//
// Any log call may run it, on a message of up to about a megabyte, so it must never crash or
// stall the caller. The pattern is compiled into a small instruction program (a Thompson
// automaton) and run as a set of states over the message, one code point at a time: the time is
// linear in the message times the program, and nothing recurses with the message. Parsing keeps
// its open groups on a heap stack, and nesting deeper than kLogRegexMaxNesting, or a program of
// more than kLogRegexMaxProgram instructions (counted repetitions copy their operand), is refused.
//
// The syntax is that of the filter setting: literals, ".", classes "[...]" with ranges,
// negation and "[:name:]" ASCII classes, the escapes \d \w \s \D \W \S (Unicode), \. \\ \{ and
// every other escaped punctuation, \a \f \t \n \r \v, \xHH \x{H..} \uHHHH \u{H..} \UHHHHHHHH
// \U{H..}; the anchors ^ $ \A \z and word boundaries \b \B \< \> \b{start} \b{end}
// \b{start-half} \b{end-half}; groups "(...)", "(?:...)", "(?P<name>...)", "(?<name>...)";
// alternation "|"; the quantifiers * + ? {n} {n,} {n,m} (white space may stand before and after
// each number), each also lazy, which changes nothing about whether a message contains a match;
// the flags i (simple case folding, of a class before its negation), m, s, U and u, as
// "(?flags)" or "(?flags:...)". Refused, like any pattern that is not valid in that syntax:
// backreferences, lookaround, \p{...} classes, nested classes and class set operations (&&, --,
// ~~), the flags x, R and -u, "{,m}" without a lower count, and "{n, }" with white space after
// the comma but no upper count.
//
// "." and a class match one code point, never a single byte of a longer character. A message is
// matched as the text that a lossy UTF-8 conversion makes of it: each ill-formed byte sequence
// counts as one U+FFFD, which "." and negated classes match and which is no word character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kolva {

// Every instruction may be live at every character, so this bounds the worst time per character.
inline constexpr std::size_t kLogRegexMaxProgram = 10000;
inline constexpr std::size_t kLogRegexMaxNesting = 250;
// Ranges of all the program's character classes together (the Unicode \w alone has some 760).
inline constexpr std::size_t kLogRegexMaxClassRanges = 65536;

class LogRegex {
 public:
  // Nothing but a reason when the pattern is not valid or not supported, or too large.
  static std::expected<LogRegex, std::string> compile(std::string_view pattern);

  // True when some part of `text` matches. Allocates scratch space of the program's size, so it
  // may throw std::bad_alloc; it throws nothing else.
  bool search(std::string_view text) const;

  std::size_t program_size() const noexcept { return program_.size(); }

  enum class Op : std::uint8_t { consume, split, jump, assert_at, match };
  enum class Assertion : std::uint8_t {
    start_text,
    end_text,
    start_line,
    end_line,
    word_boundary,
    not_word_boundary,
    word_start,
    word_end,
    word_start_half,
    word_end_half,
  };
  struct Range {
    char32_t first;
    char32_t last;
    friend bool operator==(const Range&, const Range&) = default;
    friend auto operator<=>(const Range&, const Range&) = default;
  };
  // consume: a code point in ranges_[a, a + b); split: go on at a and at b; jump: go on at a;
  // assert_at: go on at the next instruction when `assertion` holds here.
  struct Instruction {
    Op op;
    Assertion assertion;
    std::uint32_t a;
    std::uint32_t b;
  };

 private:
  friend class LogRegexCompiler;

  std::vector<Instruction> program_;
  std::vector<Range> ranges_;
  bool needs_word_test_ = false;
};

}  // namespace kolva
