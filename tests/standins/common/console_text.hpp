// Text helpers of the stand-in programs: UTF-8 from the wide command line, letter case, and
// writing raw bytes to a standard stream.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace kolva::standin {

inline std::string wide_to_utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

// The arguments as a JSON array of UTF-8 texts, as the call records keep them.
inline nlohmann::json utf8_arguments(const std::vector<std::wstring>& args) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& a : args)
    array.push_back(wide_to_utf8(a));
  return array;
}

// `which` is STD_OUTPUT_HANDLE or STD_ERROR_HANDLE.
inline void write_to(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  DWORD written = 0;
  if (!bytes.empty() && h != nullptr && h != INVALID_HANDLE_VALUE)
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace kolva::standin
