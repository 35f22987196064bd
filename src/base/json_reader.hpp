// The strict JSON reader shared by the command pipe and the tunnel's state files: one pass over
// bytes in memory, the reader's own failure messages with " at line L column C", a nesting
// limit, UTF-8 checks, and members kept in document order (duplicates are visible to callers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kolva {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;  // document order, duplicates kept

struct JsonValue {
  // Non-negative integers are unsigned, negative ones signed; a number with a fraction, an
  // exponent, a minus zero or an integer beyond 64 bits is a double.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject>
      value;
};

// Reads exactly one JSON value; only blanks may stand around it. On failure the message is the
// reader's, with its position.
std::expected<JsonValue, std::string> parse_json_document(std::string_view text);

// The reader's failure texts. Callers that walk a document themselves (the command pipe) use
// them to word their own failures the same way.
namespace json_text {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view trailing_characters = "trailing characters";
}  // namespace json_text

// Arrays and objects nest at most this deep, the outermost counting as the first level.
inline constexpr int json_max_depth = 127;

// A cursor over a document in memory for callers that read its outer layer by their own rules
// and hand the values inside to the reader. Every read either succeeds or records the first
// failure (message and where it was found) and returns false; after a failure the cursor is
// not used further.
//
// Where a failure is located: just past the byte at which it was found, so the column is that
// byte's own column counted from 1 and a failure found on a line feed reads as column 0 of the
// next line. That byte is the offending byte of a syntax error (the unexpected character, the
// bad escape letter, the last of four hex digits, the bracket that opens a level too many),
// the closing quote of a string that is not valid UTF-8, the last byte of a number out of
// range, and the first byte after the value for "trailing characters". A failure found at the
// end of the input is located at the end of the input.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) noexcept : text_(text) {}

  // Skips blanks; the next byte, or -1 at the end of the input.
  int peek_past_blanks() noexcept;
  void advance() noexcept { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }

  // Reads one value at the cursor (blanks before it skipped). `depth` is the number of arrays
  // and objects that already enclose it.
  bool read_value(JsonValue& out, int depth);
  // The same checks as read_value, keeping nothing.
  bool skip_value(int depth);
  // Checks one value against the JSON grammar alone, keeping nothing: it may nest to any depth,
  // its \u escapes need not pair up and its numbers may be of any size. For a value that is
  // thrown away unread, where only a broken document should fail.
  bool skip_value_by_grammar();

  // The punctuation after an array's or object's opening bracket (`first`) or after one of its
  // items: `item` with the cursor at the next item (the comma before it read), `closed` with
  // the closing bracket read, or `failed`. The outer layer of a request and the reader itself
  // step through brackets with these, so both report the same syntax failures.
  enum class Step { item, closed, failed };
  Step next_element(bool first);
  Step next_member(bool first);
  // A member's key, then the colon after it, at the cursor.
  bool read_key(std::string& out);
  bool read_colon();
  // Reads a string whose opening quote is the next byte.
  bool read_string(std::string& out);

  // Records a failure located at `offset` (see above); returns false.
  bool fail(std::string_view message, std::size_t offset);
  bool fail_past_next(std::string_view message) { return fail(message, peek_offset()); }
  bool fail_at_end(std::string_view message) { return fail(message, text_.size()); }
  // The recorded failure with " at line L column C".
  std::string failure_text() const;

  // Where a failure found on the next byte is located: past it, or at the end of the input.
  std::size_t peek_offset() const noexcept { return pos_ < text_.size() ? pos_ + 1 : text_.size(); }

 private:
  // What a pass over a value does: keep it, check it as strictly as keeping it would, or check
  // the grammar alone.
  enum class Pass { keep, check, grammar };
  template <Pass P>
  bool value(JsonValue* out, int depth);
  template <Pass P>
  bool scalar(JsonValue* out, int c);
  template <Pass P>
  bool array(JsonValue* out, int depth);
  template <Pass P>
  bool object(JsonValue* out, int depth);
  template <char Close>
  Step next_item(bool first);
  bool colon();
  template <Pass P>
  bool key(std::string* out);
  template <Pass P>
  bool string_body(std::string* out);
  template <Pass P>
  bool escape(std::string* out);
  bool hex4(unsigned& out);
  template <Pass P>
  bool number(JsonValue* out);
  bool ident(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string failure_message_;
  std::size_t failure_offset_ = 0;
};

}  // namespace kolva
