#include <windows.h>

#include "base/os_error.hpp"
#include "base/utf8_text.hpp"

namespace kolva {

std::string os_error_text(std::uint32_t code) {
  wchar_t buffer[2048];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                           buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (n == 0) {
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(GetLastError()) + ") (os error " + std::to_string(code) + ")";
  }
  std::wstring message(buffer, n);
  // The system's texts end with a line break that has no place inside a log line.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
    message.pop_back();
  return wide_to_utf8(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(GetLastError());
}

}  // namespace kolva
