// The one-line rendering of values in log lines (never in a file or on a pipe): texts in double
// quotes with their escapes, lists in brackets, a value that may be missing as Some(...) or None.
// Modules build their records' forms from these.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolva {

// A text between double quotes: backslash and double quote get a backslash; tab, carriage
// return, line feed and NUL read \t \r \n \0; any other character that is not printable, or
// that would combine with the one before it, reads \u{hex}; everything else stands unchanged.
std::string debug_quote(std::string_view text);

// `text` as it is, except that control characters (C0, DEL, C1) and the Unicode line and
// paragraph separators take the escapes that debug_quote gives them. For log lines that carry
// text a client chose: however that text is made, its line stays one line in the log file.
std::string escape_control_characters(std::string_view text);

// ["a", "b"]; an empty list is [].
std::string debug_list(const std::vector<std::string>& items);

// Some(<form>) for a value that is there, given the value's own form; None for one that is not.
std::string debug_optional(const std::optional<std::string>& form);
// Some(42) or None.
template <std::integral Number>
std::string debug_optional(const std::optional<Number>& number) {
  return debug_optional(number.transform([](Number n) { return std::to_string(n); }));
}

}  // namespace kolva
