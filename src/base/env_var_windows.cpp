#include <windows.h>

#include "base/env_var.hpp"
#include "base/utf8_text.hpp"

namespace kolva {

std::optional<std::string> read_env_var(const char* name) {
  // Variable names are ASCII; widen them byte by byte.
  std::wstring wide_name;
  for (const char* p = name; *p != '\0'; ++p)
    wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*p));

  std::wstring buffer(256, L'\0');
  while (true) {
    // An empty value returns 0 without touching the last error, the same as a failure would.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.assign(length, L'\0');  // too small: `length` counts the terminating NUL
  }
  return utf16_to_utf8(std::u16string(buffer.begin(), buffer.end()));
}

}  // namespace kolva
