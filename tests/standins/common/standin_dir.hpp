// Where the stand-ins keep their shared simulated state (network state, WFP objects, scenario
// and fault files). A test names the folder in the environment variable KOLVA_STANDIN_DIR; a
// service started by the service manager does not see the test's environment, so the folder can
// also be named by the first line of "standin_dir.txt" beside the stand-in's own module.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kolva::standin {

inline std::wstring module_directory(HMODULE module) {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

inline std::wstring utf8_to_wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string wide_to_utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Writes bytes to STD_OUTPUT_HANDLE or STD_ERROR_HANDLE as they are.
inline void write_std(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  DWORD written = 0;
  if (!bytes.empty() && h != nullptr && h != INVALID_HANDLE_VALUE)
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The state folder, or the stand-in's own folder when neither the variable nor the file names one.
// `module` is the stand-in's own module handle (nullptr for an exe).
inline std::wstring state_directory(HMODULE module = nullptr) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"KOLVA_STANDIN_DIR", buf, 32768);
  if (n > 0 && n < 32768) return std::wstring(buf, n);
  std::wstring here = module_directory(module);
  std::ifstream f(std::filesystem::path(here + L"\\standin_dir.txt"));
  std::string line;
  if (f && std::getline(f, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.pop_back();
    if (!line.empty()) return utf8_to_wide(line);
  }
  return here;
}

}  // namespace kolva::standin
