// Reading the process environment as Unicode text.
#pragma once

#include <optional>
#include <string>

namespace kolva {

// The value of the environment variable `name` as UTF-8 text; nothing when the variable is not
// set or its value is not valid Unicode (unpaired surrogates on Windows, bytes that are not
// UTF-8 elsewhere). A variable set to the empty text yields the empty text.
std::optional<std::string> read_env_var(const char* name);

}  // namespace kolva
