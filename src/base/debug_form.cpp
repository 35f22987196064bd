/*
 * Renders text for log lines by decoding it as UTF-8 one character at a time. debug_quote escapes
 * the backslash, the double quote, control characters below 0x20, DEL and every code point that
 * the range table covers. escape_control_characters copies everything except control characters
 * and the two Unicode separators. Both write their escapes through append_escape, so a character
 * escaped by both reads the same in each. debug_list and debug_optional build their forms on
 * debug_quote's output or on a form the caller made.
 */
#include "base/debug_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace kolva {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The ranges must be sorted by first and must not overlap for the search in shown_escaped to find
// the one range that could cover a code point.
constexpr CodePointRange escaped_ranges[] = {
#include "base/debug_escape_table.inc"
};

bool shown_escaped(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80) return false;
  // upper_bound yields the first range starting after cp, so only the range just before it can
  // contain cp.
  const auto* it =
      std::upper_bound(std::begin(escaped_ranges), std::end(escaped_ranges), cp,
                       [](char32_t value, const CodePointRange& range) { return value < range.first; });
  // With no range before it, cp lies below every range and is shown as it is.
  return it != std::begin(escaped_ranges) && cp <= std::prev(it)->last;
}

// The debug form's escape of one character.
void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case 0:
      out += "\\0";
      break;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  }
}

bool is_control_or_line_separator(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  // Enough for the plain case, the text and its two quotes; escapes grow the string further.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar ch = decode_utf8(text, pos);
    // Taken before pos moves on, so it holds exactly this character's bytes.
    const std::string_view bytes = text.substr(pos, ch.length);
    pos += ch.length;
    switch (ch.code_point) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case replacement_character:
        // Also what bytes that are not UTF-8 read as.
        append_utf8(out, replacement_character);
        break;
      default:
        if (shown_escaped(ch.code_point)) {
          append_escape(out, ch.code_point);
        } else {
          // The original bytes are copied, not encoded again.
          out += bytes;
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar ch = decode_utf8(text, pos);
    // Bytes that are not UTF-8 stay as they are: none of them can end a line.
    if (ch.valid && is_control_or_line_separator(ch.code_point)) {
      append_escape(out, ch.code_point);
    } else {
      // Copying ch.length bytes keeps a multi-byte character whole.
      out += text.substr(pos, ch.length);
    }
    pos += ch.length;
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::string debug_optional(const std::optional<std::string>& form) {
  // The form is inserted as given, not quoted again.
  return form ? "Some(" + *form + ")" : "None";
}

}  // namespace kolva
