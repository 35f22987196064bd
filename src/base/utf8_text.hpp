// Conversions of whole texts that come from files, other programs and the platform; they all
// decode and encode with utf8.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace kolva {

// Each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

// The full Unicode lower-case mapping (one code point may become several, and a capital sigma
// at the end of a word becomes the final sigma). `text` must be valid UTF-8.
std::string to_lower_full(std::string_view text);

// White_Space, the Unicode property: the blanks and line breaks of every script, which other
// programs and people put around the text that matters.
bool is_unicode_white_space(char32_t c);
// `text` without the White_Space characters at either end; a byte that is not UTF-8 counts as
// text.
std::string_view trim_unicode_white_space(std::string_view text);

// Invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// The same with U+FFFD for each unpaired surrogate.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// A path from UTF-8 text, on every platform. (A plain std::string would be taken in the ANSI
// code page on Windows.)
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
inline std::wstring utf8_to_wide(std::string_view text) {
  std::u16string u = utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}
inline std::string wide_to_utf8(std::wstring_view text) {
  return utf16_to_utf8_lossy(std::u16string(text.begin(), text.end()));
}
#endif

// A path as UTF-8 text for a log line; what cannot be converted reads as U+FFFD.
inline std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return wide_to_utf8(path.native());
#else
  return path.native();
#endif
}

}  // namespace kolva
