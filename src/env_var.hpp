// Reading the process environment as Unicode text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kolva {

// The value of the environment variable `name` as UTF-8 text; nothing when the variable is not
// set or its value is not valid Unicode (unpaired surrogates on Windows, bytes that are not
// UTF-8 elsewhere). A variable set to the empty text yields the empty text.
std::optional<std::string> read_env_var(const char* name);

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kolva
