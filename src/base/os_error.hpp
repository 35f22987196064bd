// The text of an operating-system error as messages carry it: the system's own message, then
// " (os error N)".
#pragma once

#include <cstdint>
#include <string>

namespace kolva {

// On Windows `code` is a Win32 error code; elsewhere an errno value.
std::string os_error_text(std::uint32_t code);

// The calling thread's last error (GetLastError on Windows, errno elsewhere), as above.
std::string last_os_error_text();

}  // namespace kolva
