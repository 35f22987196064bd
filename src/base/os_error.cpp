/*
 * Off Windows, renders an errno value as its strerror text followed by " (os error N)"; the last
 * error is the thread's errno.
 */
#ifndef _WIN32
#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kolva {

std::string os_error_text(std::uint32_t code) {
  return std::string(std::strerror(static_cast<int>(code))) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(static_cast<std::uint32_t>(errno));
}

}  // namespace kolva
#endif
