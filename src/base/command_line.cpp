/*
 * Builds one quoted argument for the Windows splitting rules; a single template serves both the
 * narrow and the wide overload, so both quote the same way.
 */
#include "base/command_line.hpp"

namespace kolva {
namespace {

template <typename Char>
void append_quoted(std::basic_string<Char>& line, std::basic_string_view<Char> argument) {
  line.push_back(Char('"'));
  std::size_t backslashes = 0;
  for (const Char c : argument) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    if (c == Char('"')) {
      // Doubling the pending run and adding one more escapes the quote: for the argument a,
      // backslash, quote, b, one pending backslash gives three, so the reader gets back one
      // backslash and a literal quote.
      line.append(2 * backslashes + 1, Char('\\'));
    } else {
      // Backslashes not followed by a quote are literal to the reader, so they go out as counted.
      line.append(backslashes, Char('\\'));
    }
    line.push_back(c);
    backslashes = 0;
  }
  // The closing quote must not be escaped by backslashes that end the argument.
  line.append(2 * backslashes, Char('\\'));
  line.push_back(Char('"'));
}

}  // namespace

void append_quoted_argument(std::string& line, std::string_view argument) {
  append_quoted(line, argument);
}

void append_quoted_argument(std::wstring& line, std::wstring_view argument) {
  append_quoted(line, argument);
}

}  // namespace kolva
