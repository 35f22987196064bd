/*
 * Compiles a regular expression into a flat instruction program and answers whether it matches
 * anywhere in a text. LogRegexCompiler first parses the whole pattern into a tree of nodes kept in
 * a vector, with open groups on a stack of frames that also carry the flags in force, and only
 * then emits instructions from the tree: consume (a character class as a slice of the shared range
 * list), assert_at, split, jump and a final match. LogRegex::search runs every thread of that
 * program side by side, one text position at a time, taking each state at most once per position.
 * Case-insensitive matching widens each character to its whole case-folding orbit, built once from
 * the Unicode case tables; limits on nesting, program size and class ranges stop the compile with
 * an error.
 */
#include "base/log_regex.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "base/utf8_text.hpp"

namespace kolva {
namespace {

using Range = LogRegex::Range;
using Ranges = std::vector<Range>;
using Op = LogRegex::Op;
using Assertion = LogRegex::Assertion;

// The highest Unicode scalar value: the upper end of every complement and of "any character".
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// The position before the first and after the last character.
constexpr char32_t kNoCharacter = std::numeric_limits<char32_t>::max();

// Sorts and merges overlapping and adjacent ranges.
void normalize(Ranges& ranges) {
  // The merge below needs the ranges ordered by their first code point; merging is done in place,
  // with `out` as the write index. Example: {5,9},{1,3},{4,4} sorts to {1,3},{4,4},{5,9}; 4
  // touches 3, giving {1,4}, and 5 touches 4, giving {1,9}.
  std::ranges::sort(ranges);
  std::size_t out = 0;
  for (const Range& r : ranges) {
    if (out > 0 && r.first <= ranges[out - 1].last + 1) {
      ranges[out - 1].last = std::max(ranges[out - 1].last, r.last);
    } else {
      ranges[out++] = r;
    }
  }
  ranges.resize(out);
}

// `ranges` normalized.
Ranges complement(const Ranges& ranges) {
  // Walks the gaps between the normalized ranges. Example: {{'a','z'}} gives {0,'a'-1} and
  // {'z'+1,0x10FFFF}; an empty input gives the whole range, and a last range that ends at 0x10FFFF
  // leaves `next` above it, so no trailing range is added.
  Ranges out;
  char32_t next = 0;
  for (const Range& r : ranges) {
    if (r.first > next) out.push_back({next, r.first - 1});
    next = r.last + 1;
  }
  if (next <= kMaxCodePoint) out.push_back({next, kMaxCodePoint});
  return out;
}

// `ranges` normalized.
bool contains(const Range* begin, const Range* end, char32_t c) {
  // Finds the first range starting after `c`; only the range just before it can hold `c`. Example:
  // ranges {a-f},{x-z} and c = 'y' give `after` at the end, and {x-z} holds 'y'.
  const Range* after =
      std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return after != begin && c <= (after - 1)->last;
}

Ranges table_ranges(std::span<const unicode::CodeRange> table) {
  Ranges out;
  out.reserve(table.size());
  for (const unicode::CodeRange& r : table)
    out.push_back({r.first, r.last});
  return out;
}

const Ranges& word_ranges() {
  // Built once on first use and shared by \w, \W and the word-boundary tests.
  static const Ranges ranges = table_ranges(unicode::kWordCharacter);
  return ranges;
}

bool is_word_character(char32_t c) {
  // The text's edges count as non-word, so \b holds before a word that starts the text and after
  // one that ends it.
  if (c == kNoCharacter) return false;
  // ASCII is decided without a search of the table.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  const Ranges& word = word_ranges();
  return contains(word.data(), word.data() + word.size(), c);
}

// One step around a case-folding orbit, the set of characters that match each other
// case-insensitively: `next` is the member after `from` in code point order, and the last member
// leads back to the first.
struct CaseOrbitStep {
  char32_t from;
  char32_t next;
};

// Every step of every orbit, sorted by `from`. An orbit is what the case pairs of the tables link,
// directly or through other members.
const std::vector<CaseOrbitStep>& case_orbit_steps() {
  // A union-find over the case pairs: `leader` maps each character to a parent, and a character is
  // the root of its set when it leads to itself.
  static const std::vector<CaseOrbitStep> steps = [] {
    std::map<char32_t, char32_t> leader;
    const auto find = [&leader](char32_t c) {
      // A character seen for the first time becomes its own leader, so every character of any pair
      // ends up as a key.
      leader.try_emplace(c, c);
      while (leader.at(c) != c)
        c = leader.at(c);
      return c;
    };
    for (const auto pairs : {unicode::kLowerSingle, unicode::kUpperOnly}) {
      for (const unicode::CasePair& pair : pairs) {
        const char32_t a = find(pair.from);
        const char32_t b = find(pair.to);
        // Joins the two sets by pointing one root at the other; pairs already in one set change
        // nothing.
        if (a != b) leader[a] = b;
      }
    }
    // `leader` is iterated in ascending key order, so each orbit's members are pushed in code
    // point order.
    std::map<char32_t, std::vector<char32_t>> orbits;  // each in code point order
    for (const auto& [c, unused] : leader)
      orbits[find(c)].push_back(c);
    std::vector<CaseOrbitStep> out;
    for (const auto& [unused, members] : orbits)
      for (std::size_t i = 0; i < members.size(); ++i)
        out.push_back({members[i], members[(i + 1) % members.size()]});
    // Steps of different orbits interleave once sorted; next_in_orbit relies on this order for its
    // binary search.
    std::ranges::sort(out, {}, &CaseOrbitStep::from);
    return out;
  }();
  return steps;
}

// The next member of c's case-folding orbit, or nothing when c has no other case.
std::optional<char32_t> next_in_orbit(char32_t c) {
  const std::vector<CaseOrbitStep>& steps = case_orbit_steps();
  // A character with no step of its own has no other case.
  const auto at = std::ranges::lower_bound(steps, c, {}, &CaseOrbitStep::from);
  if (at == steps.end() || at->from != c) return std::nullopt;
  return at->next;
}

// Adds every character that matches a member case-insensitively.
void add_case_variants(Ranges& ranges) {
  // Normalized first, so that `contains` can search it.
  normalize(ranges);
  Ranges added;
  // Every orbit member found in the original ranges adds the rest of its orbit; `added` stays
  // apart until the loop ends, so the membership test only sees the ranges as given.
  for (const CaseOrbitStep& step : case_orbit_steps()) {
    if (!contains(ranges.data(), ranges.data() + ranges.size(), step.from)) continue;
    // The whole orbit, not only the next member: k, K and the Kelvin sign are one.
    for (auto other = std::optional<char32_t>(step.next); other && *other != step.from;
         other = next_in_orbit(*other))
      added.push_back({*other, *other});
  }
  ranges.insert(ranges.end(), added.begin(), added.end());
  normalize(ranges);
}

bool is_hex_digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only for characters is_hex_digit accepts: digits lie at or below '9', lower-case letters at or
// above 'a', the rest are upper case. Example: 'C' gives 12.
std::uint32_t hex_value(char32_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters that always mean themselves after a backslash, inside a class or outside.
bool is_meta_character(char32_t c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '#':
    case '&':
    case '-':
    case '~':
      return true;
    default:
      return false;
  }
}

// Punctuation may be escaped to mean itself; letters and digits are kept for escapes with a
// meaning, and \< \> are word boundaries.
bool is_escapable_punctuation(char32_t c) {
  // Example: "\@" is '@', while "\<" goes on to the word-start assertion and a non-ASCII letter
  // after a backslash ends in "unrecognized escape".
  if (is_meta_character(c)) return true;
  if (c >= 0x80) return false;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  return c != '<' && c != '>';
}

struct AsciiClass {
  std::string_view name;
  Ranges ranges;
};

// The names a "[:name:]" item in a bracketed class may use; every range lies in ASCII, and a name
// is only found when it matches exactly.
const std::vector<AsciiClass>& ascii_classes() {
  static const std::vector<AsciiClass> classes = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0x00, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  return classes;
}

// The switches of (?ims); each open group keeps the outer ones to restore at its ')'.
struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_new_line = false;
};

}  // namespace

// Parses the pattern into a tree (open groups on a heap stack, so the pattern's nesting never
// reaches the call stack beyond kLogRegexMaxNesting), then emits the program from the tree.
class LogRegexCompiler {
 public:
  // Keeps only a view: the pattern must outlive the compiler, which compile() uses for a single
  // run.
  explicit LogRegexCompiler(std::string_view pattern) : pattern_(pattern) {}

  std::expected<LogRegex, std::string> run() {
    // Checked first, so the reading helpers can decode without looking for malformed bytes.
    if (!is_valid_utf8(pattern_)) return std::unexpected(std::string("pattern is not valid UTF-8"));
    // The root node, or kNoNode with `error_` set.
    const std::uint32_t root = parse();
    if (!error_.empty()) return std::unexpected(std::move(error_));
    // Emitting stops at the first limit reached; its error, like one from the final push, is
    // caught by the check below.
    emit(root);
    // The program always ends in match, so every consume has a next instruction; search reads
    // nothing of match but its op.
    push({Op::match, Assertion::start_text, 0, 0});
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(regex_);
  }

 private:
  // `flags` marks where an inline flag group such as "(?i)" stood, so that a repetition right
  // after it is refused.
  enum class Kind : std::uint8_t { empty, flags, consume, assertion, group, concat, alternation, repeat };
  struct Node {
    Kind kind = Kind::empty;
    // How many groups, repetitions, alternations and concatenations this node and the nodes below
    // it nest.
    std::uint32_t depth = 0;
    Assertion assertion = Assertion::start_text;
    // A slice of regex_.ranges_, possibly shared with other equal classes.
    std::uint32_t first_range = 0;  // consume: the class in regex_.ranges_
    std::uint32_t range_count = 0;
    // For a repetition; `max` counts only when `bounded`, and an open repetition leaves it at 0.
    std::uint32_t min = 0;  // repeat
    std::uint32_t max = 0;
    bool bounded = false;
    std::vector<std::uint32_t> children;
  };
  // One open group: the items of its current branch, the branches finished by '|', and the flags
  // to restore when it closes.
  struct Frame {
    std::vector<std::uint32_t> concat;
    std::vector<std::uint32_t> branches;
    Flags outer_flags;
  };
  // One item of a bracketed class, or what an escape stands for.
  struct Item {
    enum class Type : std::uint8_t { character, set, assertion } type = Type::character;
    char32_t character = 0;
    Ranges set;
    Assertion assertion = Assertion::start_text;
  };

  // Returned by add_node and add_class when they fail; append drops it.
  static constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

  // --- reading the pattern (valid UTF-8 throughout) ---------------------------------------
  bool eof() const { return pos_ >= pattern_.size(); }
  // Callers check eof() first; at the end of the pattern there is nothing to decode.
  char32_t peek() const { return decode_utf8(pattern_, pos_).code_point; }
  // The character after the current one, or kNoCharacter.
  char32_t peek_second() const {
    // The byte offset after the current character, found by decoding it for its length.
    const std::size_t second = pos_ + decode_utf8(pattern_, pos_).length;
    return second < pattern_.size() ? decode_utf8(pattern_, second).code_point : kNoCharacter;
  }
  char32_t next() {
    const DecodedChar c = decode_utf8(pattern_, pos_);
    pos_ += c.length;
    return c.code_point;
  }
  bool accept(char32_t c) {
    if (eof() || peek() != c) return false;
    next();
    return true;
  }

  // Only the first error is kept; returning false lets callers write "return fail(...)".
  bool fail(std::string_view reason) {
    if (error_.empty()) error_ = reason;
    return false;
  }

  // --- the tree ----------------------------------------------------------------------------
  std::uint32_t add_node(Node node) {
    // Groups, repetitions, alternations and concatenations count toward the nesting.
    const bool counts = node.kind == Kind::group || node.kind == Kind::repeat ||
                        node.kind == Kind::alternation || node.kind == Kind::concat;
    // A node lies one level deeper than its deepest child when it counts. Example: in "((a))" the
    // literal has depth 0, the inner group 1 and the outer group 2.
    for (const std::uint32_t child : node.children)
      node.depth = std::max(node.depth, nodes_[child].depth);
    if (counts) ++node.depth;
    // A node that nests too deeply is not stored, and the compile ends with this error.
    if (node.depth > kLogRegexMaxNesting) {
      fail("pattern nests too deeply");
      return kNoNode;
    }
    nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  // Equal classes are stored once: the normalized ranges are the key. Example: the two 'a' of
  // "a.a" share one slice, and only the first one is checked against the limit on stored ranges.
  std::uint32_t add_class(Ranges ranges) {
    normalize(ranges);
    auto [at, inserted] = class_offsets_.try_emplace(ranges, 0);
    if (inserted) {
      if (regex_.ranges_.size() + ranges.size() > kLogRegexMaxClassRanges) {
        fail("pattern too large: its character classes are too large");
        return kNoNode;
      }
      at->second = static_cast<std::uint32_t>(regex_.ranges_.size());
      regex_.ranges_.insert(regex_.ranges_.end(), ranges.begin(), ranges.end());
    }
    Node node{.kind = Kind::consume};
    node.first_range = at->second;
    node.range_count = static_cast<std::uint32_t>(ranges.size());
    return add_node(std::move(node));
  }

  // Under (?i) the literal takes its whole orbit, walked until it returns to `c`. Example: 'k'
  // with the orbit {K, k, U+212A} gives k, U+212A and K, which add_class normalizes.
  std::uint32_t add_literal(char32_t c) {
    Ranges ranges{{c, c}};
    if (flags_.case_insensitive) {
      for (auto other = next_in_orbit(c); other && *other != c; other = next_in_orbit(*other))
        ranges.push_back({*other, *other});
    }
    return add_class(std::move(ranges));
  }

  // search only works out which neighbours are word characters when some word assertion needs it.
  std::uint32_t add_assertion(Assertion assertion) {
    if (assertion != Assertion::start_text && assertion != Assertion::end_text &&
        assertion != Assertion::start_line && assertion != Assertion::end_line)
      regex_.needs_word_test_ = true;
    Node node{.kind = Kind::assertion};
    node.assertion = assertion;
    return add_node(std::move(node));
  }

  // A failed node never enters the tree; the parse loop stops on the error anyway.
  void append(std::uint32_t node) {
    if (node != kNoNode) frames_.back().concat.push_back(node);
  }

  // An empty branch, as on either side of the '|' in "a|", becomes an empty node; a single item is
  // used as it is, which saves a concat node and a nesting level.
  std::uint32_t finish_concat(std::vector<std::uint32_t>& items) {
    std::uint32_t node = kNoNode;
    if (items.empty()) {
      node = add_node({});
    } else if (items.size() == 1) {
      node = items.front();
    } else {
      node = add_node({.kind = Kind::concat, .children = std::move(items)});
    }
    items.clear();
    return node;
  }

  // An alternation node is made only when a '|' was read in this frame.
  std::uint32_t finish_frame(Frame& frame) {
    const std::uint32_t last = finish_concat(frame.concat);
    if (frame.branches.empty()) return last;
    frame.branches.push_back(last);
    return add_node({.kind = Kind::alternation, .children = std::move(frame.branches)});
  }

  // --- parsing -----------------------------------------------------------------------------
  std::uint32_t parse() {
    // The bottom frame is the pattern outside any group and is never popped.
    frames_.push_back({});
    // Parsing stops at the first error.
    while (!eof() && error_.empty()) {
      switch (peek()) {
        case '(':
          open_group();
          break;
        case ')':
          close_group();
          break;
        // Ends the current branch; what follows starts the next one in the same frame.
        case '|': {
          next();
          Frame& frame = frames_.back();
          const std::uint32_t branch = finish_concat(frame.concat);
          frame.branches.push_back(branch);
          break;
        }
        // '*' is zero or more with no upper count; '+' is one or more; '?' is zero or one.
        case '*':
          next();
          repeat(0, 0, false);
          break;
        case '+':
          next();
          repeat(1, 0, false);
          break;
        case '?':
          next();
          repeat(0, 1, true);
          break;
        case '{':
          counted_repetition();
          break;
        case '[':
          bracketed_class();
          break;
        case '\\': {
          next();
          Item item;
          if (!escape(item, false)) break;
          if (item.type == Item::Type::character) {
            append(add_literal(item.character));
          } else if (item.type == Item::Type::set) {
            append(add_class(std::move(item.set)));
          } else {
            append(add_assertion(item.assertion));
          }
          break;
        }
        case '.':
          next();
          // Without the s flag every character but '\n' matches.
          append(add_class(flags_.dot_matches_new_line ? Ranges{{0, kMaxCodePoint}}
                                                       : Ranges{{0, '\n' - 1}, {'\n' + 1, kMaxCodePoint}}));
          break;
        case '^':
          next();
          // Which assertion '^' and '$' mean is fixed by the m flag in force where they are read.
          append(add_assertion(flags_.multi_line ? Assertion::start_line : Assertion::start_text));
          break;
        case '$':
          next();
          append(add_assertion(flags_.multi_line ? Assertion::end_line : Assertion::end_text));
          break;
        default:
          // Everything else, ']' and '}' among them, is a literal.
          append(add_literal(next()));
          break;
      }
    }
    if (!error_.empty()) return kNoNode;
    // A frame above the bottom one is a '(' whose ')' never came.
    if (frames_.size() > 1) {
      fail("unclosed group");
      return kNoNode;
    }
    return finish_frame(frames_.back());
  }

  void open_group() {
    next();  // (
    // Refused before a frame is pushed, so the frame stack never grows past the nesting limit.
    if (frames_.size() > kLogRegexMaxNesting) {
      fail("pattern nests too deeply");
      return;
    }
    // A plain group keeps the flags in force.
    if (!accept('?')) {
      push_group(flags_);
      return;
    }
    // A name is checked and recorded against duplicates, but nothing else uses it: the group then
    // behaves as a plain one.
    if (accept('P')) {
      if (!accept('<')) {
        fail("unknown group flag");
        return;
      }
      if (group_name()) push_group(flags_);
      return;
    }
    if (accept('<')) {
      if (group_name()) push_group(flags_);
      return;
    }
    // The flags are collected in a copy and applied only when ':' or ')' ends the list.
    Flags flags = flags_;
    bool any = false;
    bool negating = false;
    bool negated_any = false;
    std::set<char32_t> seen;
    while (true) {
      if (eof()) {
        fail("unclosed group");
        return;
      }
      const char32_t c = next();
      if (c == ':' || c == ')') {
        // "(?-)" and "(?i-:" end in this error.
        if (negating && !negated_any) {
          fail("dangling flag negation");
          return;
        }
        if (c == ')') {
          // "(?)" has no flags and no body.
          if (!any) {
            fail("repetition operator missing expression");
            return;
          }
          // Flags alone: in force up to the end of the enclosing group.
          flags_ = flags;
          append(add_node({.kind = Kind::flags}));
        } else {
          push_group(flags);
        }
        return;
      }
      if (c == '-') {
        if (negating) {
          fail("repeated flag negation");
          return;
        }
        negating = true;
        continue;
      }
      // One set covers both sides of the '-': "(?i-i)" is a duplicate.
      if (!seen.insert(c).second) {
        fail("duplicate flag");
        return;
      }
      any = true;
      negated_any = negated_any || negating;
      switch (c) {
        case 'i':
          flags.case_insensitive = !negating;
          break;
        case 'm':
          flags.multi_line = !negating;
          break;
        case 's':
          flags.dot_matches_new_line = !negating;
          break;
        case 'U':  // swaps greedy and lazy, which changes nothing about whether a match exists
          break;
        case 'u':
          if (negating) {
            fail("unsupported: byte-oriented matching (?-u)");
            return;
          }
          break;
        case 'x':
        case 'R':
          if (!negating) {
            fail("unsupported flag");
            return;
          }
          break;
        default:
          fail("unknown group flag");
          return;
      }
    }
  }

  // After "(?P<" or "(?<": the name and ">".
  bool group_name() {
    std::string name;
    while (!eof() && peek() != '>') {
      const char32_t c = next();
      const bool first = name.empty();
      const bool letter =
          c == '_' || (c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : is_word_character(c));
      const bool digit = c >= '0' && c <= '9';
      if (!(letter || (!first && (digit || c == '.' || c == '[' || c == ']'))))
        return fail("invalid group name");
      append_utf8(name, c);
    }
    if (!accept('>')) return fail("unclosed group name");
    if (name.empty()) return fail("empty group name");
    if (!group_names_.insert(name).second) return fail("duplicate group name");
    return true;
  }

  // The flags in force now are saved in the new frame and restored when it closes.
  void push_group(const Flags& inner) {
    frames_.push_back({.outer_flags = flags_});
    flags_ = inner;
  }

  void close_group() {
    next();  // )
    if (frames_.size() == 1) {
      fail("unopened group");
      return;
    }
    // The flags are restored and the frame dropped even when the body failed, so the frame stack
    // stays in step with the groups read.
    const std::uint32_t body = finish_frame(frames_.back());
    flags_ = frames_.back().outer_flags;
    frames_.pop_back();
    if (body == kNoNode) return;
    // The group node adds one nesting level above its body.
    append(add_node({.kind = Kind::group, .children = {body}}));
  }

  // A lazy '?' is read and ignored: it changes which match is found, not whether one exists. The
  // operand is the last item of the current branch, so "ab*" repeats only b, and "a**" repeats the
  // repetition.
  void repeat(std::uint32_t min, std::uint32_t max, bool bounded) {
    accept('?');  // lazy
    std::vector<std::uint32_t>& concat = frames_.back().concat;
    if (concat.empty() || nodes_[concat.back()].kind == Kind::flags) {
      fail("repetition operator missing expression");
      return;
    }
    const std::uint32_t operand = concat.back();
    concat.pop_back();
    Node node{.kind = Kind::repeat, .min = min, .max = max, .bounded = bounded, .children = {operand}};
    append(add_node(std::move(node)));
  }

  void skip_white_space() {
    while (!eof() && is_unicode_white_space(peek()))
      next();
  }

  // Digits of a repetition count, with any white space around them; nothing (and an error) when
  // there are no digits or the value does not fit 32 bits.
  std::optional<std::uint32_t> decimal() {
    skip_white_space();
    if (eof() || peek() < '0' || peek() > '9') {
      fail("repetition count missing");
      return std::nullopt;
    }
    std::uint64_t value = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      // The value is at most 2^32 - 1 before each step, so the 64-bit sum never overflows.
      // Example: "4294967296" fails at its last digit.
      value = value * 10 + (next() - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        fail("repetition count too large");
        return std::nullopt;
      }
    }
    skip_white_space();
    return static_cast<std::uint32_t>(value);
  }

  void counted_repetition() {
    next();  // {
    std::vector<std::uint32_t>& concat = frames_.back().concat;
    // Checked before the count is read, so "{2}" at the start of a branch fails here.
    if (concat.empty() || nodes_[concat.back()].kind == Kind::flags) {
      fail("repetition operator missing expression");
      return;
    }
    const auto min = decimal();
    if (!min) return;
    std::uint32_t max = *min;
    bool bounded = true;
    if (accept(',')) {
      // "{2," at the end of the pattern ends here.
      if (eof()) {
        fail("unclosed counted repetition");
        return;
      }
      // Only a "}" right after the comma leaves the count open: "{2, }" names no upper count.
      if (peek() == '}') {
        // With "{2, }" the ' ' leads to decimal(), which finds no digits and fails with
        // "repetition count missing".
        bounded = false;
      } else {
        const auto upper = decimal();
        if (!upper) return;
        max = *upper;
      }
    }
    if (!accept('}')) {
      fail("unclosed counted repetition");
      return;
    }
    // "{3,2}" fails; an open count has no upper end to compare.
    if (bounded && *min > max) {
      fail("invalid repetition range");
      return;
    }
    repeat(*min, max, bounded);
  }

  // After a backslash. Classes and assertions are only taken where they make sense.
  bool escape(Item& item, bool in_class) {
    if (eof()) return fail("incomplete escape");
    const char32_t c = next();
    item = {};
    // "\1" and the like are refused rather than taken as a character.
    if (c >= '0' && c <= '9') return fail("backreferences are not supported");
    // Punctuation comes first, so "\-" or "\#" always means that character.
    if (is_escapable_punctuation(c)) {
      item.character = c;
      return true;
    }
    switch (c) {
      case 'a':
        item.character = 0x07;
        return true;
      case 'f':
        item.character = 0x0C;
        return true;
      case 't':
        item.character = '\t';
        return true;
      case 'n':
        item.character = '\n';
        return true;
      case 'r':
        item.character = '\r';
        return true;
      case 'v':
        item.character = 0x0B;
        return true;
      case 'x':
        return hex_escape(item, 2);
      case 'u':
        return hex_escape(item, 4);
      case 'U':
        return hex_escape(item, 8);
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W': {
        item.type = Item::Type::set;
        // Or-ing 0x20 turns upper-case ASCII into lower case; an upper-case letter asks for the
        // complement. Example: \D is every code point outside the decimal-digit table.
        const char32_t lower = c | 0x20;
        item.set = lower == 'd'   ? table_ranges(unicode::kDecimalDigit)
                   : lower == 's' ? table_ranges(unicode::kWhiteSpace)
                                  : word_ranges();
        if (c != lower) item.set = complement(item.set);
        return true;
      }
      case 'p':
      case 'P':
        return fail("unsupported: Unicode property classes");
      default:
        break;
    }
    item.type = Item::Type::assertion;
    switch (c) {
      case 'A':
        item.assertion = Assertion::start_text;
        break;
      case 'z':
        item.assertion = Assertion::end_text;
        break;
      case 'B':
        item.assertion = Assertion::not_word_boundary;
        break;
      case '<':
        item.assertion = Assertion::word_start;
        break;
      case '>':
        item.assertion = Assertion::word_end;
        break;
      case 'b':
        item.assertion = Assertion::word_boundary;
        // "\b{...}" may turn the boundary into one of the named kinds.
        if (!special_word_boundary(item)) return false;
        break;
      default:
        return fail("unrecognized escape");
    }
    // The assertion is read in full before it is refused in a class, so the error is about the
    // assertion and not an unknown escape.
    if (in_class) return fail("assertions are not allowed in a class");
    return true;
  }

  // After "\b": "{start}" and the like name a boundary; any other "{" is a repetition of \b.
  bool special_word_boundary(Item& item) {
    if (eof() || peek() != '{') return true;
    const std::size_t brace = pos_;
    next();
    const auto name_char = [](char32_t c) {
      return c == '-' || (c < 0x80 && (c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    };
    if (eof()) return fail("unclosed word boundary or repetition");
    if (!name_char(peek())) {
      // Back at the '{', so "\b{2}" is read as \b repeated twice.
      pos_ = brace;
      return true;
    }
    std::string name;
    while (!eof() && name_char(peek()))
      name.push_back(static_cast<char>(next()));
    // Example: "\b{x2}" reads the name "x", then fails on the '2'.
    if (!accept('}')) return fail("unclosed special word boundary");
    if (name == "start") {
      item.assertion = Assertion::word_start;
    } else if (name == "end") {
      item.assertion = Assertion::word_end;
    } else if (name == "start-half") {
      item.assertion = Assertion::word_start_half;
    } else if (name == "end-half") {
      item.assertion = Assertion::word_end_half;
    } else {
      return fail("unrecognized special word boundary");
    }
    return true;
  }

  // \xHH, \uHHHH, \UHHHHHHHH, or any of them with braces around one or more hex digits.
  bool hex_escape(Item& item, int digits) {
    std::uint32_t value = 0;
    if (accept('{')) {
      int count = 0;
      while (!eof() && peek() != '}') {
        const char32_t c = next();
        if (!is_hex_digit(c)) return fail("invalid hexadecimal digit");
        value = value * 16 + hex_value(c);
        if (value > kMaxCodePoint) return fail("invalid Unicode scalar value");
        ++count;
      }
      if (!accept('}')) return fail("unclosed hexadecimal escape");
      if (count == 0) return fail("empty hexadecimal escape");
    } else {
      // Exactly `digits` digits without braces; eight digits still fit in 32 bits, and the checks
      // below then refuse values past 0x10FFFF.
      for (int i = 0; i < digits; ++i) {
        if (eof()) return fail("incomplete hexadecimal escape");
        const char32_t c = next();
        if (!is_hex_digit(c)) return fail("invalid hexadecimal digit");
        value = value * 16 + hex_value(c);
      }
    }
    if (value > kMaxCodePoint || (value >= 0xD800 && value <= 0xDFFF))
      return fail("invalid Unicode scalar value");
    item.character = value;
    return true;
  }

  // "[:name:]" or "[:^name:]" at the current "["; false, and nothing read, when it is not one.
  bool ascii_class(Ranges& set) {
    const std::size_t start = pos_;
    next();  // [
    if (!accept(':')) {
      pos_ = start;
      return false;
    }
    const bool negated = accept('^');
    std::string name;
    while (!eof() && peek() >= 'a' && peek() <= 'z')
      name.push_back(static_cast<char>(next()));
    if (!accept(':') || !accept(']')) {
      pos_ = start;
      return false;
    }
    const auto& classes = ascii_classes();
    const auto found = std::ranges::find(classes, std::string_view(name), &AsciiClass::name);
    if (found == classes.end()) {
      pos_ = start;
      return false;
    }
    Ranges ranges = found->ranges;
    // Without '^' the class is not folded here; bracketed_class folds the whole set at its end.
    if (negated) {
      // Folded before it is negated, as a whole class is: under (?i) "[:^lower:]" leaves out
      // "A" as well as "a", and the long s and the Kelvin sign with them.
      if (flags_.case_insensitive) add_case_variants(ranges);
      ranges = complement(ranges);
    }
    set.insert(set.end(), ranges.begin(), ranges.end());
    return true;
  }

  // A backslash starts an escape; anything else, '[' and '-' included, is taken as the character
  // itself.
  bool class_item(Item& item) {
    if (eof()) return fail("unclosed character class");
    if (accept('\\')) return escape(item, true);
    item = {};
    item.character = next();
    return true;
  }

  void bracketed_class() {
    next();  // [
    const bool negated = accept('^');
    Ranges set;
    // Leading "-" are literal, and so is a "]" before anything else: a class is never empty.
    while (accept('-'))
      set.push_back({'-', '-'});
    // Example: "[]a]" holds ']' and 'a', "[-a]" holds '-' and 'a', and "[^]]" is everything but
    // ']'.
    if (set.empty() && accept(']')) set.push_back({']', ']'});
    while (true) {
      if (eof()) {
        fail("unclosed character class");
        return;
      }
      const char32_t c = peek();
      if (c == ']') {
        next();
        break;
      }
      // A '[' inside a class is only accepted when it starts a "[:name:]" class.
      if (c == '[') {
        if (!ascii_class(set)) {
          fail("unsupported: nested character classes");
          return;
        }
        continue;
      }
      // "&&", "--" and "~~" would mean set operations, which are refused.
      if ((c == '&' || c == '-' || c == '~') && peek_second() == c) {
        fail("unsupported: character class set operations");
        return;
      }
      Item low;
      if (!class_item(low)) return;
      if (eof()) {
        fail("unclosed character class");
        return;
      }
      const char32_t after = peek_second();
      // A '-' before ']' or another '-' does not make a range: "[a-]" holds 'a', and the '-' is
      // read as a literal on the next pass.
      if (peek() != '-' || after == ']' || after == '-') {
        if (low.type == Item::Type::set) {
          set.insert(set.end(), low.set.begin(), low.set.end());
        } else {
          set.push_back({low.character, low.character});
        }
      } else {
        next();  // -
        Item high;
        if (!class_item(high)) return;
        // Only single characters bound a range: "[\d-z]" fails.
        if (low.type != Item::Type::character || high.type != Item::Type::character) {
          fail("invalid range boundary");
          return;
        }
        // "[z-a]" fails.
        if (low.character > high.character) {
          fail("invalid range: start after end");
          return;
        }
        set.push_back({low.character, high.character});
      }
      // Keeps a class of many large escapes ([\w\W\w...]) from growing without bound.
      if (set.size() > 4096) normalize(set);
    }
    // Folding comes before negation: under (?i) "[^a]" leaves out 'A' as well as 'a'.
    if (flags_.case_insensitive) add_case_variants(set);
    normalize(set);
    // complement needs the set normalized, as it now is.
    append(add_class(negated ? complement(set) : std::move(set)));
  }

  // --- emitting the program ----------------------------------------------------------------
  std::uint32_t here() const { return static_cast<std::uint32_t>(regex_.program_.size()); }

  // Every instruction passes through here or copy(), so the program never exceeds
  // kLogRegexMaxProgram.
  bool push(LogRegex::Instruction instruction) {
    if (regex_.program_.size() >= kLogRegexMaxProgram)
      return fail("pattern too large: program limit reached");
    regex_.program_.push_back(instruction);
    return true;
  }

  // Appends another copy of the instructions [begin, end), whose jumps stay inside [begin, end].
  bool copy(std::uint32_t begin, std::uint32_t end) {
    if (regex_.program_.size() + (end - begin) > kLogRegexMaxProgram)
      return fail("pattern too large: program limit reached");
    const std::uint32_t shift = here() - begin;
    for (std::uint32_t pc = begin; pc < end; ++pc) {
      LogRegex::Instruction instruction = regex_.program_[pc];
      if (instruction.op == Op::split || instruction.op == Op::jump) instruction.a += shift;
      if (instruction.op == Op::split) instruction.b += shift;
      regex_.program_.push_back(instruction);
    }
    return true;
  }

  // Recursion here follows the tree, whose depth the parser has bounded.
  bool emit(std::uint32_t id) {
    const Node& node = nodes_[id];
    switch (node.kind) {
      case Kind::empty:
      case Kind::flags:
        return true;
      case Kind::consume:
        return push({Op::consume, Assertion::start_text, node.first_range, node.range_count});
      case Kind::assertion:
        return push({Op::assert_at, node.assertion, 0, 0});
      case Kind::group:
        // A group leaves no instruction of its own.
        return emit(node.children.front());
      case Kind::concat:
        for (const std::uint32_t child : node.children)
          if (!emit(child)) return false;
        return true;
      case Kind::alternation:
        return emit_alternation(node);
      case Kind::repeat:
        return emit_repeat(node);
    }
    return true;
  }

  // For a|b|c: split (a, next), a, jump end, split (b, c), b, jump end, c. Each split prefers the
  // branch right after it; its other target and the jumps are filled in once known.
  bool emit_alternation(const Node& node) {
    std::vector<std::uint32_t> jumps_to_end;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i + 1 == node.children.size()) {
        if (!emit(node.children[i])) return false;
        break;
      }
      const std::uint32_t split = here();
      if (!push({Op::split, Assertion::start_text, split + 1, 0})) return false;
      if (!emit(node.children[i])) return false;
      jumps_to_end.push_back(here());
      if (!push({Op::jump, Assertion::start_text, 0, 0})) return false;
      regex_.program_[split].b = here();
    }
    for (const std::uint32_t jump : jumps_to_end)
      regex_.program_[jump].a = here();
    return true;
  }

  // Optional copies: before each a split that may skip to the end of them all.
  bool emit_optional_copies(std::uint32_t body_begin, std::uint32_t body_end, std::uint64_t count,
                            std::vector<std::uint32_t>& splits) {
    for (std::uint64_t i = 0; i < count; ++i) {
      splits.push_back(here());
      if (!push({Op::split, Assertion::start_text, here() + 1, 0})) return false;
      if (!copy(body_begin, body_end)) return false;
    }
    return true;
  }

  bool emit_repeat(const Node& node) {
    const std::uint32_t child = node.children.front();
    // "a{0}" emits nothing and matches the empty text.
    if (node.bounded && node.max == 0) return true;
    // "a*" becomes L: split (body, end), body, jump L.
    if (node.min == 0) {
      const std::uint32_t split = here();
      if (!push({Op::split, Assertion::start_text, split + 1, 0})) return false;
      const std::uint32_t body_begin = here();
      if (!emit(child)) return false;
      const std::uint32_t body_end = here();
      // A body of no instructions, as in "(?:)*", leaves nothing to repeat, so the split is taken
      // back.
      if (body_end == body_begin) {  // any number of empty matches is one empty match
        regex_.program_.pop_back();
        return true;
      }
      if (!node.bounded) {
        if (!push({Op::jump, Assertion::start_text, split, 0})) return false;
        regex_.program_[split].b = here();
        return true;
      }
      // "a{0,3}" becomes three split-and-body pairs, each split able to skip straight past the
      // last body.
      std::vector<std::uint32_t> splits{split};
      if (!emit_optional_copies(body_begin, body_end, std::uint64_t{node.max} - 1, splits)) return false;
      for (const std::uint32_t s : splits)
        regex_.program_[s].b = here();
      return true;
    }
    const std::uint32_t body_begin = here();
    if (!emit(child)) return false;
    const std::uint32_t body_end = here();
    // An empty body needs no copies, whatever the counts.
    if (body_end == body_begin) return true;
    std::uint32_t last_copy = body_begin;
    // Example: "a{3,}" emits the body and two copies; `last_copy` is the start of the second copy.
    for (std::uint32_t i = 1; i < node.min; ++i) {
      last_copy = here();
      if (!copy(body_begin, body_end)) return false;
    }
    // The final split loops back to the last copy or goes on: "a+" is body, split (body, next).
    if (!node.bounded) return push({Op::split, Assertion::start_text, last_copy, here() + 1});
    std::vector<std::uint32_t> splits;
    // Example: "a{2,4}" has two required bodies, then two optional copies whose splits skip to the
    // end.
    if (!emit_optional_copies(body_begin, body_end, std::uint64_t{node.max} - node.min, splits)) return false;
    for (const std::uint32_t s : splits)
      regex_.program_[s].b = here();
    return true;
  }

  std::string_view pattern_;
  // A byte offset into `pattern_`, always at the start of a character.
  std::size_t pos_ = 0;
  std::string error_;
  Flags flags_;
  std::vector<Frame> frames_;
  std::vector<Node> nodes_;
  std::set<std::string> group_names_;
  // From a class's normalized ranges to its first index in regex_.ranges_.
  std::map<Ranges, std::uint32_t> class_offsets_;
  LogRegex regex_;
};

std::expected<LogRegex, std::string> LogRegex::compile(std::string_view pattern) {
  return LogRegexCompiler(pattern).run();
}

// Threads start at the program's start at every text position, so a match may begin anywhere; the
// search ends at the first match reached and costs at most the program's size in steps per
// character.
bool LogRegex::search(std::string_view text) const {
  const std::size_t size = program_.size();
  // Each state is taken at most once per position: `seen` holds the position's stamp.
  std::vector<std::size_t> seen(size, std::numeric_limits<std::size_t>::max());
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> following;
  std::vector<std::uint32_t> pending;
  current.reserve(size);
  following.reserve(size);
  pending.reserve(size);

  // The characters on either side of the current position, with kNoCharacter at the edges.
  char32_t before = kNoCharacter;
  char32_t after = kNoCharacter;
  bool word_before = false;
  bool word_after = false;
  std::size_t stamp = 0;

  const auto holds = [&](Assertion assertion) {
    switch (assertion) {
      case Assertion::start_text:
        return before == kNoCharacter;
      case Assertion::end_text:
        return after == kNoCharacter;
      case Assertion::start_line:
        return before == kNoCharacter || before == '\n';
      case Assertion::end_line:
        return after == kNoCharacter || after == '\n';
      case Assertion::word_boundary:
        return word_before != word_after;
      case Assertion::not_word_boundary:
        return word_before == word_after;
      case Assertion::word_start:
        return !word_before && word_after;
      case Assertion::word_end:
        return word_before && !word_after;
      case Assertion::word_start_half:
        return !word_before;
      case Assertion::word_end_half:
        return !word_after;
    }
    return false;
  };

  // Follows every jump, split and assertion from `start` at the current position and adds the
  // states that consume a character to `list`. True when the program's end is reached.
  const auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t start) {
    const auto visit = [&](std::uint32_t pc) {
      if (seen[pc] == stamp) return;
      seen[pc] = stamp;
      pending.push_back(pc);
    };
    visit(start);
    while (!pending.empty()) {
      const std::uint32_t pc = pending.back();
      pending.pop_back();
      const Instruction& instruction = program_[pc];
      switch (instruction.op) {
        case Op::match:
          // Cleared so that the next call starts with nothing left over.
          pending.clear();
          return true;
        case Op::consume:
          list.push_back(pc);
          break;
        case Op::jump:
          visit(instruction.a);
          break;
        case Op::split:
          // `b` goes on the stack first, so `a` is explored first; with a yes-or-no answer the
          // order does not change the result.
          visit(instruction.b);
          visit(instruction.a);
          break;
        case Op::assert_at:
          // An assertion lets its thread go on only when it holds at the current position.
          if (holds(instruction.assertion)) visit(pc + 1);
          break;
      }
    }
    return false;
  };

  std::size_t pos = 0;
  DecodedChar character{kNoCharacter, 0, false};
  // An empty text keeps kNoCharacter, so `after` marks the end at once.
  if (!text.empty()) character = decode_utf8(text, 0);
  after = character.code_point;
  if (needs_word_test_) word_after = is_word_character(after);

  while (true) {
    // A match may start at any position.
    if (add(current, 0)) return true;
    // No character is left to consume, and the closure above found no match.
    if (pos >= text.size()) return false;

    const char32_t consumed = character.code_point;
    pos += character.length;
    character = pos < text.size() ? decode_utf8(text, pos) : DecodedChar{kNoCharacter, 0, false};
    before = consumed;
    after = character.code_point;
    if (needs_word_test_) {
      word_before = word_after;
      word_after = is_word_character(after);
    }
    // One stamp per position: the states built below and the next start thread above both use it.
    ++stamp;
    following.clear();
    for (const std::uint32_t pc : current) {
      const Instruction& instruction = program_[pc];
      const Range* first = ranges_.data() + instruction.a;
      // `a` is the class's first range and `b` its count; a class of one range is tested without a
      // search.
      const bool taken = instruction.b == 1 ? consumed >= first->first && consumed <= first->last
                                            : contains(first, first + instruction.b, consumed);
      if (!taken) continue;
      // Most often the next state consumes a character as well: no closure to follow.
      const std::uint32_t next_pc = pc + 1;
      // The next instruction always exists, since the program ends in match.
      if (program_[next_pc].op == Op::consume) {
        if (seen[next_pc] != stamp) {
          seen[next_pc] = stamp;
          following.push_back(next_pc);
        }
      } else if (add(following, next_pc)) {
        return true;
      }
    }
    // The states waiting for the next character become the current ones.
    current.swap(following);
  }
}

}  // namespace kolva
