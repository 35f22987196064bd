// The simulated network state that the stand-ins share (netsh, powershell, wintun, xray): one JSON
// file, "network_state.json", in the stand-ins' state folder. See tests/standins/README.md for
// its format. Every change is made under the lock file and written whole, so stand-ins running
// at the same time never lose each other's changes and a reader never sees half a file.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "standin_dir.hpp"

namespace kolva::standin {

inline std::wstring state_file(const wchar_t* name, HMODULE module = nullptr) {
  return state_directory(module) + L"\\" + name;
}

inline std::optional<std::string> read_text_file(const std::wstring& path) {
  return read_file(path);
}

// Writes a whole file by way of a temporary file and a rename.
inline bool write_text_file(const std::wstring& path, const std::string& text) {
  const std::wstring tmp = path + L".tmp";
  if (!write_file(tmp, text, false)) return false;
  return MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// Held while a stand-in reads, changes and writes the state. Waits for other holders (at most 30 s).
class NetworkStateLock {
 public:
  explicit NetworkStateLock(HMODULE module = nullptr) {
    const std::wstring path = state_file(L"network_state.lock", module);
    for (int attempt = 0; attempt < 3000; ++attempt) {
      handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE) return;
      Sleep(10);
    }
  }
  ~NetworkStateLock() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  NetworkStateLock(const NetworkStateLock&) = delete;
  NetworkStateLock& operator=(const NetworkStateLock&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The state with every list present; a missing or unreadable file is the empty state.
inline nlohmann::json load_network_state(HMODULE module = nullptr) {
  nlohmann::json state = nlohmann::json::object();
  if (auto text = read_text_file(state_file(L"network_state.json", module))) {
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) state = std::move(parsed);
  }
  for (const char* list : {"adapters", "addresses", "routes", "dns_servers"})
    if (!state.contains(list) || !state[list].is_array()) state[list] = nlohmann::json::array();
  return state;
}

inline bool save_network_state(const nlohmann::json& state, HMODULE module = nullptr) {
  return write_text_file(state_file(L"network_state.json", module), state.dump(2));
}

// "<program>_scenario.json" in the state folder, when a test placed one there.
inline std::optional<nlohmann::json> read_scenario(const wchar_t* program, HMODULE module = nullptr) {
  auto text = read_text_file(state_file((std::wstring(program) + L"_scenario.json").c_str(), module));
  if (!text) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// Appends one line to "<program>_calls.txt": the arguments as a JSON array.
inline void record_call(const wchar_t* program, const nlohmann::json& arguments, HMODULE module = nullptr) {
  write_file(state_file((std::wstring(program) + L"_calls.txt").c_str(), module), arguments.dump() + "\n",
             true);
}

}  // namespace kolva::standin
