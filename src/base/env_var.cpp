/*
 * The non-Windows read goes through getenv and returns nothing for a variable that is unset or
 * whose value is not UTF-8.
 */
#include "base/env_var.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace kolva {

#ifndef _WIN32
std::optional<std::string> read_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace kolva
