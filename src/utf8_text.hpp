// Conversions for text that comes from files and other programs (the checks are in env_var.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kolva {

// Each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

// The full Unicode lower-case mapping (one code point may become several, and a capital sigma
// at the end of a word becomes the final sigma). `text` must be valid UTF-8.
std::string to_lower_full(std::string_view text);

// Invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// A path from UTF-8 text, on every platform.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
inline std::wstring utf8_to_wide(std::string_view text) {
  std::u16string u = utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}
// Unpaired surrogates become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);
#endif

}  // namespace kolva
