#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log_files.hpp"
#include "base/os_error.hpp"
#include "base/utf8_text.hpp"
#include "base/win32_handles.hpp"
#include "tunnel/tun_ctrl.hpp"

namespace kolva {
namespace {

// An inheritable copy of `source` with its access, or nothing.
OwnedHandle inheritable_copy(HANDLE source) {
  HANDLE copy = nullptr;
  if (source == nullptr || source == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return OwnedHandle();
  return OwnedHandle(copy);
}

// Inheritable copies of the opened log for standard output and error; both empty when either
// cannot be made, and xray's output then stays where the service's is.
struct LogHandles {
  OwnedHandle output;
  OwnedHandle error;
};

LogHandles inheritable_log(const std::shared_ptr<AppendFile>& log) {
  if (!log) return {};
  const auto handle = reinterpret_cast<HANDLE>(log->native_handle());
  LogHandles handles;
  handles.output = inheritable_copy(handle);
  handles.error = inheritable_copy(handle);
  if (!handles.output || !handles.error) return {};
  return handles;
}

// The service's environment with `name` set to `value` (replacing a variable of that name in any
// case), as a block for CreateProcessW.
std::wstring environment_with(std::wstring_view name, std::wstring_view value) {
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view variable(entry);
      // Names of drive variables such as "=C:" start with the "="; the name ends at the next one.
      const std::size_t equals = variable.find(L'=', 1);
      const std::wstring_view entry_name = variable.substr(0, equals);
      if (CompareStringOrdinal(entry_name.data(), static_cast<int>(entry_name.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
        continue;
      block.append(variable);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  block.append(name);
  block.push_back(L'=');
  block.append(value);
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

class Win32XrayLauncher final : public XrayLauncher {
 public:
  std::expected<SpawnedXray, std::string> spawn(const XrayLaunch& launch) override {
    const std::optional<std::string> line = windows_command_line(launch.exe_path, {"-c", launch.config_path});
    if (!line) return std::unexpected(os_error_text(ERROR_INVALID_PARAMETER));
    std::wstring command_line = utf8_to_wide(*line);
    std::wstring environment;
    if (launch.location_asset) {
      const std::string name(kXrayAssetVariable);
      environment = environment_with(utf8_to_wide(name), utf8_to_wide(*launch.location_asset));
    }

    // Making handles inheritable and starting the child is one step for every child of the
    // service: no other child may pick up these handles.
    std::lock_guard lock(process_creation_mutex());
    LogHandles log = inheritable_log(launch.log);
    OwnedHandle input = log.output ? inheritable_copy(GetStdHandle(STD_INPUT_HANDLE)) : OwnedHandle();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<HANDLE> inherited;
    AttributeList attributes(1);
    if (log.output) {
      inherited = {log.output.get(), log.error.get()};
      if (input) inherited.push_back(input.get());
      if (attributes.get() == nullptr ||
          !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return std::unexpected(last_os_error_text());
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = input.get();
      startup.StartupInfo.hStdOutput = log.output.get();
      startup.StartupInfo.hStdError = log.error.get();
      startup.lpAttributeList = attributes.get();
    }

    PROCESS_INFORMATION info{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (log.output ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, log.output ? TRUE : FALSE, flags,
                        launch.location_asset ? environment.data() : nullptr, nullptr, &startup.StartupInfo,
                        &info))
      return std::unexpected(last_os_error_text());
    CloseHandle(info.hThread);
    OwnedHandle process(info.hProcess);
    // `hold` shares one owner of the process handle and points at the handle itself.
    const auto owner = std::make_shared<OwnedHandle>(std::move(process));
    return SpawnedXray{.pid = static_cast<std::uint32_t>(info.dwProcessId),
                       .hold = std::shared_ptr<void>(owner, owner->get())};
  }
};

}  // namespace

XrayLauncher& system_xray_launcher() {
  static Win32XrayLauncher launcher;
  return launcher;
}

}  // namespace kolva
