// Where the stand-ins keep their shared simulated state (network state, WFP objects, scenario
// and fault files). A test names the folder in the environment variable KOLVA_STANDIN_DIR; a
// service started by the service manager does not see the test's environment, so the folder can
// also be named by the first line of "standin_dir.txt" beside the stand-in's own module.
#pragma once

#include <windows.h>

#include <optional>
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

// File access through the system's calls rather than the C++ streams: a stand-in DLL that the
// service loads and frees at every use (wintun.dll) carries its own copy of the thread library,
// which the stream code makes keep a record of the calling thread, with a thread handle and an
// event, that the unload never releases; the service would seem to leak two handles per use.

// The whole file; nothing when it cannot be opened or read.
inline std::optional<std::string> read_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char buffer[65536];
  DWORD n = 0;
  BOOL ok = FALSE;
  while ((ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr)) && n > 0)
    content.append(buffer, n);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return content;
}

// Writes `bytes` at the end of the file (created when missing), or in place of its content.
inline bool write_file(const std::wstring& path, const std::string& bytes, bool append) {
  HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok =
      bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                        written == bytes.size());
  return CloseHandle(h) && ok;
}

// The state folder, or the stand-in's own folder when neither the variable nor the file names one.
// `module` is the stand-in's own module handle (nullptr for an exe).
inline std::wstring state_directory(HMODULE module = nullptr) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"KOLVA_STANDIN_DIR", buf, 32768);
  if (n > 0 && n < 32768) return std::wstring(buf, n);
  std::wstring here = module_directory(module);
  if (auto text = read_file(here + L"\\standin_dir.txt")) {
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.pop_back();
    if (!line.empty()) return utf8_to_wide(line);
  }
  return here;
}

}  // namespace kolva::standin
