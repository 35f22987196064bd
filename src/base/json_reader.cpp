/*
 * Reads JSON from a string view by advancing one position, pos_, and records a failure as a
 * message and byte offset that failure_text turns into line and column. The grammar methods are
 * templates on Pass: keep builds a JsonValue, check validates and converts a float only when it
 * may overflow, and grammar checks syntax alone, without surrogate pairing or number conversion.
 * The recursive passes stop at json_max_depth, while skip_value_by_grammar walks any depth with
 * its own stack. The public step methods let a caller walk arrays and objects itself.
 */
#include "base/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"

namespace kolva {

namespace {

// The four whitespace bytes of JSON; no other byte is skipped as a blank.
constexpr bool is_blank(unsigned char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
constexpr bool is_digit(unsigned char c) noexcept {
  return c >= '0' && c <= '9';
}

// Bytes inside a string: 0 stands for itself, 1 ends the plain run (quote, backslash, control
// character), 2 starts a multi-byte UTF-8 sequence that needs checking.
constexpr std::array<std::uint8_t, 256> string_byte_class = [] {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 0x20; ++i)
    table[i] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  // Stray continuation bytes land in this class too and are judged by decode_utf8.
  for (int i = 0x80; i < 0x100; ++i)
    table[i] = 2;
  return table;
}();

// Returns -1 for any byte that is not a hex digit.
int hex_digit(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// " at line L column C" for a byte offset: the line counted from 1, the column in bytes from
// the start of the line.
std::string position_suffix(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

// Stops on the next non-blank byte without consuming it and returns it as 0 to 255, which leaves
// -1 free to mean the end of the text.
int JsonCursor::peek_past_blanks() noexcept {
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (!is_blank(c)) return c;
    ++pos_;
  }
  return -1;
}

// Always returns false so that callers can return it directly; a later failure overwrites the
// recorded one.
bool JsonCursor::fail(std::string_view message, std::size_t offset) {
  failure_message_.assign(message);
  failure_offset_ = offset;
  return false;
}

std::string JsonCursor::failure_text() const {
  return failure_message_ + position_suffix(text_, failure_offset_);
}

// Root calls pass depth 0, and the value is built into out.
bool JsonCursor::read_value(JsonValue& out, int depth) {
  return value<Pass::keep>(&out, depth);
}

// The null output is never touched, because every write is compiled out of the check pass.
bool JsonCursor::skip_value(int depth) {
  return value<Pass::check>(nullptr, depth);
}

bool JsonCursor::read_key(std::string& out) {
  return key<Pass::keep>(&out);
}

// The byte at pos_ is skipped without being looked at, so the caller must already have found the
// opening quote there.
bool JsonCursor::read_string(std::string& out) {
  ++pos_;
  return string_body<Pass::keep>(&out);
}

bool JsonCursor::read_colon() {
  return colon();
}

// Pass first as true on the first call after the opening bracket. Step::item means a value comes
// next, or for members a key.
JsonCursor::Step JsonCursor::next_element(bool first) {
  return next_item<']'>(first);
}

JsonCursor::Step JsonCursor::next_member(bool first) {
  return next_item<'}'>(first);
}

// Used between a key and its value; blanks before the colon are skipped.
inline bool JsonCursor::colon() {
  const int c = peek_past_blanks();
  if (c == -1) return fail_at_end(json_text::eof_object);
  if (c != ':') return fail_past_next(json_text::expected_colon);
  ++pos_;
  return true;
}

// A close ends the level on any call, so "[]" closes on the first one. After the first item a
// comma is required, and a close right after it, as in "[1,]", is refused as a trailing comma.
template <char Close>
inline JsonCursor::Step JsonCursor::next_item(bool first) {
  constexpr bool list = Close == ']';
  int c = peek_past_blanks();
  if (c == Close) {
    ++pos_;
    return Step::closed;
  }
  if (c == -1) {
    fail_at_end(list ? json_text::eof_list : json_text::eof_object);
    return Step::failed;
  }
  if (!first) {
    if (c != ',') {
      fail_past_next(list ? json_text::expected_list_comma_or_end : json_text::expected_object_comma_or_end);
      return Step::failed;
    }
    ++pos_;
    c = peek_past_blanks();
    if (c == Close) {
      fail_past_next(json_text::trailing_comma);
      return Step::failed;
    }
    if (c == -1) {
      fail_at_end(json_text::eof_value);
      return Step::failed;
    }
  }
  return Step::item;
}

template <JsonCursor::Pass P>
bool JsonCursor::key(std::string* out) {
  if (peek_past_blanks() != '"') return fail_past_next(json_text::key_must_be_string);
  ++pos_;
  return string_body<P>(out);
}

template <JsonCursor::Pass P>
bool JsonCursor::value(JsonValue* out, int depth) {
  // Containers recurse with the depth, and everything else goes to scalar together with the peeked
  // byte.
  const int c = peek_past_blanks();
  if (c == '[') return array<P>(out, depth);
  if (c == '{') return object<P>(out, depth);
  return scalar<P>(out, c);
}

// c is the peeked byte, still unconsumed. For a literal, its first letter is consumed here and
// ident checks the rest.
template <JsonCursor::Pass P>
bool JsonCursor::scalar(JsonValue* out, int c) {
  switch (c) {
    case -1:
      return fail_at_end(json_text::eof_value);
    case 'n':
      ++pos_;
      if (!ident("ull")) return false;
      if constexpr (P == Pass::keep) out->value = nullptr;
      return true;
    case 't':
      ++pos_;
      if (!ident("rue")) return false;
      if constexpr (P == Pass::keep) out->value = true;
      return true;
    case 'f':
      ++pos_;
      if (!ident("alse")) return false;
      if constexpr (P == Pass::keep) out->value = false;
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return number<P>(out);
    case '"':
      ++pos_;
      if constexpr (P == Pass::keep) {
        std::string text;
        if (!string_body<Pass::keep>(&text)) return false;
        out->value = std::move(text);
        return true;
      } else {
        return string_body<P>(nullptr);
      }
    default:
      return fail_past_next(json_text::expected_value);
  }
}

bool JsonCursor::ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail_at_end(json_text::eof_value);
    // The offset recorded is just past the mismatched byte.
    if (text_[pos_++] != expected) return fail(json_text::expected_ident, pos_);
  }
  return true;
}

template <JsonCursor::Pass P>
bool JsonCursor::array(JsonValue* out, int depth) {
  // The depth check comes before the bracket is consumed. The root is depth 0, so a container
  // reached at depth json_max_depth fails.
  if (depth >= json_max_depth) return fail_past_next(json_text::recursion_limit);
  ++pos_;
  // items is constructed in every pass but filled only when keeping.
  JsonArray items;
  for (bool first = true;; first = false) {
    const Step step = next_item<']'>(first);
    if (step == Step::closed) break;
    if (step == Step::failed) return false;
    if constexpr (P == Pass::keep) {
      items.emplace_back();
      if (!value<Pass::keep>(&items.back(), depth + 1)) return false;
    } else {
      if (!value<Pass::check>(nullptr, depth + 1)) return false;
    }
  }
  if constexpr (P == Pass::keep) out->value = std::move(items);
  return true;
}

template <JsonCursor::Pass P>
bool JsonCursor::object(JsonValue* out, int depth) {
  if (depth >= json_max_depth) return fail_past_next(json_text::recursion_limit);
  ++pos_;
  JsonObject members;
  for (bool first = true;; first = false) {
    const Step step = next_item<'}'>(first);
    if (step == Step::closed) break;
    if (step == Step::failed) return false;
    if constexpr (P == Pass::keep) {
      // Each member is appended before its key and value are read into it in place, so duplicate
      // keys are all kept, in order.
      members.emplace_back();
      if (!key<Pass::keep>(&members.back().first) || !colon()) return false;
      if (!value<Pass::keep>(&members.back().second, depth + 1)) return false;
    } else {
      if (!key<Pass::check>(nullptr) || !colon()) return false;
      if (!value<Pass::check>(nullptr, depth + 1)) return false;
    }
  }
  if constexpr (P == Pass::keep) out->value = std::move(members);
  return true;
}

// Levels are counted in a list rather than on the stack, so that no nesting can exhaust it.
bool JsonCursor::skip_value_by_grammar() {
  std::vector<char> open;  // the closing bracket of every level still open, the innermost last
  for (;;) {
    const int c = peek_past_blanks();
    bool first = false;  // whether the innermost level is still before its first item
    // For "[[1]]", each '[' pushes a ']' and the 1 is read as a scalar. The inner loop then closes
    // both levels and returns once the stack is empty.
    if (c == '[' || c == '{') {
      ++pos_;
      open.push_back(c == '[' ? ']' : '}');
      first = true;
    } else if (!scalar<Pass::grammar>(nullptr, c)) {
      return false;
    }
    // On to the next item, past the closing brackets of every level that ends here.
    for (;;) {
      if (open.empty()) return true;
      const bool list = open.back() == ']';
      const Step step = list ? next_item<']'>(first) : next_item<'}'>(first);
      if (step == Step::failed) return false;
      if (step == Step::item) {
        // In an object each item begins with a key and a colon, read here so that the outer loop
        // sees only the value.
        if (!list && (!key<Pass::grammar>(nullptr) || !colon())) return false;
        break;
      }
      open.pop_back();
      // Once a level closes, the level around it is past its first item.
      first = false;
    }
  }
}

// The opening quote is already read. UTF-8 is checked on the raw bytes as they pass; a string
// that is not valid UTF-8 is refused at its closing quote, so an earlier syntax failure inside
// the same string (a control character, a bad escape, the end of the input) is what is reported.
// Escapes always yield well-formed UTF-8, and a raw sequence cannot straddle one because a
// backslash is no continuation byte.
template <JsonCursor::Pass P>
bool JsonCursor::string_body(std::string* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  bool invalid_utf8 = false;
  // run_start marks where the current run of plain bytes began. The whole run is appended in one
  // piece when a special byte stops it, rather than byte by byte.
  std::size_t run_start = pos_;
  for (;;) {
    while (pos_ < size) {
      const std::uint8_t kind = string_byte_class[data[pos_]];
      if (kind == 0) {
        ++pos_;
      } else if (kind == 1) {
        break;
      } else {
        // An ill-formed part never swallows a quote, a backslash or a control character:
        // none of them is a continuation byte.
        const DecodedChar decoded = decode_utf8(data + pos_, data + size);
        // Invalid UTF-8 is only noted here and reported at the closing quote.
        invalid_utf8 |= !decoded.valid;
        pos_ += decoded.length;
      }
    }
    // The input ended inside the string.
    if (pos_ == size) return fail(json_text::eof_string, size);
    if constexpr (P == Pass::keep) out->append(text_.data() + run_start, pos_ - run_start);
    const unsigned char c = data[pos_++];
    if (c == '"') {
      if (invalid_utf8) return fail(json_text::invalid_unicode, pos_);
      return true;
    }
    // Any other byte of class 1 is a control character below 0x20.
    if (c != '\\') return fail(json_text::control_character, pos_);
    if (!escape<P>(out)) return false;
    run_start = pos_;
  }
}

// The backslash is already read.
template <JsonCursor::Pass P>
bool JsonCursor::escape(std::string* out) {
  // A backslash that is the last byte of the text.
  if (pos_ == text_.size()) return fail_at_end(json_text::eof_string);
  char plain = 0;
  switch (text_[pos_++]) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      unsigned unit = 0;
      if (!hex4(unit)) return false;
      // The grammar pass accepts any four hex digits, unpaired surrogates included.
      if constexpr (P == Pass::grammar) return true;
      // A trailing surrogate with no leading one before it is refused.
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(json_text::lone_leading_surrogate, pos_);
      // Units outside the surrogate range go straight to UTF-8.
      if (unit < 0xD800 || unit > 0xDBFF) {
        if constexpr (P == Pass::keep) append_utf8(*out, unit);
        return true;
      }
      // A leading surrogate must be followed at once by an escaped trailing one.
      for (const char expected : {'\\', 'u'}) {
        if (pos_ == text_.size()) return fail_at_end(json_text::eof_string);
        if (text_[pos_++] != expected) return fail(json_text::unexpected_end_of_hex_escape, pos_);
      }
      unsigned trail = 0;
      if (!hex4(trail)) return false;
      if (trail < 0xDC00 || trail > 0xDFFF) return fail(json_text::lone_leading_surrogate, pos_);
      // Surrogates 0xD801 and 0xDC37 combine to 0x10000 + (0x001 << 10) + 0x037 = 0x10437.
      if constexpr (P == Pass::keep) append_utf8(*out, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
      return true;
    }
    default:
      return fail(json_text::invalid_escape, pos_);
  }
  if constexpr (P == Pass::keep) out->push_back(plain);
  return true;
}

bool JsonCursor::hex4(unsigned& out) {
  // With fewer than four bytes left, pos_ moves to the end and the failure is reported there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_at_end(json_text::eof_string);
  }
  unsigned value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(static_cast<unsigned char>(text_[pos_ + i]));
    valid = valid && digit >= 0;
    // All four bytes are consumed before a bad digit is reported, so the failure offset lies after
    // them.
    value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
  }
  pos_ += 4;
  if (!valid) return fail(json_text::invalid_escape, pos_);
  out = value;
  return true;
}

template <JsonCursor::Pass P>
bool JsonCursor::number(JsonValue* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  // The minus is consumed here, but start still includes it, so from_chars sees the sign.
  const bool negative = data[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size) return fail(json_text::eof_value, size);

  // Decimal exponent of the leading significant digit, to tell a number too large for a double
  // from one too small (which reads as zero).
  std::int64_t magnitude = 0;
  bool significant = false;
  std::uint64_t integer = 0;
  bool is_float = false;
  const unsigned char first = data[pos_++];
  // A leading zero must stand alone: "0.5" is fine, and "01" fails.
  if (first == '0') {
    if (pos_ < size && is_digit(data[pos_])) return fail_past_next(json_text::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significant = true;
    integer = first - '0';
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < size && is_digit(data[pos_])) {
      const unsigned digit = data[pos_] - '0';
      // max / 10 is 1844674407370955161 and max % 10 is 5, so "18446744073709551616" overflows on
      // its last digit. From then on integer stays frozen, and is_float sends the whole text to
      // from_chars.
      if (integer > max / 10 || (integer == max / 10 && digit > max % 10)) {
        is_float = true;  // beyond 64 bits: read as a double
      } else if (!is_float) {
        integer = integer * 10 + digit;
      }
      // magnitude counts the integer digits after the first, so "12345" ends with 4, the exponent
      // of its leading digit.
      ++magnitude;
      ++pos_;
    }
  } else {
    return fail(json_text::invalid_number, pos_);
  }

  if (pos_ < size && data[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ == size) return fail(json_text::eof_value, size);
    if (!is_digit(data[pos_])) return fail_past_next(json_text::invalid_number);
    while (pos_ < size && is_digit(data[pos_])) {
      // Before the first nonzero digit, each fraction digit lowers the magnitude, so "0.001" ends
      // at -3; later digits leave it alone.
      if (!significant) {
        if (data[pos_] == '0') {
          --magnitude;
        } else {
          --magnitude;
          significant = true;
        }
      }
      ++pos_;
    }
  }
  if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    bool negative_exponent = false;
    if (pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) negative_exponent = data[pos_++] == '-';
    if (pos_ == size) return fail(json_text::eof_value, size);
    // A digit must follow the e and its sign.
    if (!is_digit(data[pos_++])) return fail(json_text::invalid_number, pos_);
    std::int64_t exponent = data[pos_ - 1] - '0';
    while (pos_ < size && is_digit(data[pos_])) {
      // The exponent is clamped at one billion so that accumulating it cannot overflow, while it
      // still lies far beyond the range of any double.
      exponent = std::min<std::int64_t>(exponent * 10 + (data[pos_] - '0'), 1'000'000'000);
      ++pos_;
    }
    // "1.5e308" gives magnitude 308, enough for from_chars to run even in the check pass.
    magnitude += negative_exponent ? -exponent : exponent;
  }

  if constexpr (P == Pass::grammar) return true;
  if (!is_float) {
    if constexpr (P == Pass::keep) {
      // A non-negative integer stays unsigned, and "-0" becomes -0.0 to keep its sign. Negatives
      // down to -2^63 become int64, since 0 - integer wraps in unsigned arithmetic and converts
      // back to the negative value. Larger magnitudes become a double.
      if (!negative) {
        out->value = integer;
      } else if (integer == 0) {
        out->value = -0.0;
      } else if (integer <= std::uint64_t{1} << 63) {
        out->value = static_cast<std::int64_t>(0 - integer);
      } else {
        out->value = -static_cast<double>(integer);
      }
    }
    return true;
  }

  // Only a number whose leading digit stands at 10^308 or above can be too large; skipping
  // reads the digits only then.
  const bool may_overflow = significant && magnitude >= 308;
  // The check pass converts only when the number may be too large.
  if (P == Pass::check && !may_overflow) return true;
  double parsed = 0.0;
  const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, parsed);
  // Out of range with a leading digit below 10^308 can only be underflow, which reads as a zero
  // with the number's sign.
  if (error == std::errc::result_out_of_range) {
    if (may_overflow) return fail(json_text::number_out_of_range, pos_);
    parsed = negative ? -0.0 : 0.0;
  } else if (error != std::errc{} || end != text_.data() + pos_) {
    return fail(json_text::invalid_number, pos_);
  }
  if constexpr (P == Pass::keep) out->value = parsed;
  return true;
}

std::expected<JsonValue, std::string> parse_json_document(std::string_view text) {
  JsonCursor cursor(text);
  JsonValue value;
  if (!cursor.read_value(value, 0)) return std::unexpected(cursor.failure_text());
  // Only blanks may follow the value; anything else fails as trailing characters.
  if (cursor.peek_past_blanks() != -1) {
    cursor.fail_past_next(json_text::trailing_characters);
    return std::unexpected(cursor.failure_text());
  }
  return value;
}

}  // namespace kolva
