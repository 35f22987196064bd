// The strict JSON reader shared by the command pipe and the tunnel's state files: one pass over
// bytes in memory, the reader's own failure messages with " at line L column C", a nesting
// limit, UTF-8 checks, and members kept in document order (duplicates are visible to callers).
#pragma once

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

}  // namespace kolva
