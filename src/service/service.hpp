// Registration of the Windows service: install-service creates (or reuses) and starts it,
// uninstall-service stops and deletes it. The steps live here, behind ServiceManager, so that
// native tests can drive them with a fake; service_windows.cpp holds the real manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kolva {

// The one name of the service: the dispatcher's table, the control handler and the registration.
inline constexpr std::wstring_view SERVICE_NAME = L"kolva-helper";
inline constexpr std::wstring_view SERVICE_DISPLAY_NAME = L"Kolva VPN Helper";

// A failed call to the service manager (or a text argument it could not take).
struct ServiceError {
  enum class Kind : std::uint8_t { winapi, nul_in_argument };
  Kind kind = Kind::winapi;
  std::uint32_t code = 0;  // the operating-system error code (winapi)
  // winapi: the system's message and " (os error <code>)"; nul_in_argument: the argument's name.
  std::string text;

  static ServiceError os(std::uint32_t code, std::string text) {
    return {Kind::winapi, code, std::move(text)};
  }
  static ServiceError nul(std::string argument) { return {Kind::nul_in_argument, 0, std::move(argument)}; }
  bool operator==(const ServiceError&) const = default;
};

// The error of an operating-system error code, with the system's message for it.
ServiceError service_error_from_os(std::uint32_t code);

// The line form used in the log: `Winapi(<message> (os error <code>))` or `ArgumentHasNul("<name>")`.
std::string debug_form(const ServiceError& error);

// The Windows command-line quoting of one argument: unchanged unless it holds a blank, tab,
// line feed, vertical tab or double quote; otherwise quoted, with inner quotes escaped and the
// backslashes before any quote (the closing one included) doubled.
std::wstring quote_command_line_argument(std::wstring_view argument);

// Access rights, service types, states and accepted controls of the service manager, as the
// registration and the running service use them.
namespace scm {
inline constexpr std::uint32_t manager_connect = 0x0001;
inline constexpr std::uint32_t manager_create_service = 0x0002;
inline constexpr std::uint32_t service_query_status = 0x0004;
inline constexpr std::uint32_t service_start = 0x0010;
inline constexpr std::uint32_t service_stop = 0x0020;
inline constexpr std::uint32_t delete_access = 0x00010000;
inline constexpr std::uint32_t own_process = 0x00000010;
inline constexpr std::uint32_t auto_start = 2;
inline constexpr std::uint32_t error_normal = 1;
inline constexpr std::uint32_t state_stopped = 1;
inline constexpr std::uint32_t state_start_pending = 2;
inline constexpr std::uint32_t state_running = 4;
inline constexpr std::uint32_t accept_stop = 0x1;
inline constexpr std::uint32_t accept_shutdown = 0x4;
inline constexpr std::uint32_t error_access_denied = 5;
}  // namespace scm

// What CreateServiceW receives; every argument not listed here is null.
struct ServiceCreation {
  std::wstring name;
  std::wstring display_name;
  std::uint32_t desired_access = 0;
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::wstring binary_path;
  bool operator==(const ServiceCreation&) const = default;
};

// The service manager as the registration needs it. Handles are opaque; every handle that an
// open or create returns is given back to close() exactly once.
class ServiceManager {
 public:
  using Handle = void*;
  virtual ~ServiceManager() = default;
  virtual std::expected<Handle, ServiceError> open_manager(std::uint32_t access) = 0;
  virtual std::expected<Handle, ServiceError> open_service(Handle manager, std::wstring_view name,
                                                           std::uint32_t access) = 0;
  virtual std::expected<Handle, ServiceError> create_service(Handle manager,
                                                             const ServiceCreation& creation) = 0;
  // The service's current state (dwCurrentState).
  virtual std::expected<std::uint32_t, ServiceError> query_state(Handle service) = 0;
  virtual std::expected<void, ServiceError> start(Handle service) = 0;
  virtual std::expected<void, ServiceError> stop(Handle service) = 0;
  virtual std::expected<void, ServiceError> remove(Handle service) = 0;
  virtual void close(Handle handle) = 0;
  // The full path of the running executable, or nothing when it cannot be determined.
  virtual std::optional<std::wstring> current_exe_path() = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
};

inline constexpr int install_wait_queries = 20;
inline constexpr std::chrono::milliseconds install_wait_pause{250};

std::expected<void, ServiceError> install_service(ServiceManager& manager);
std::expected<void, ServiceError> uninstall_service(ServiceManager& manager);

// The real service manager (Windows only).
ServiceManager& system_service_manager();

}  // namespace kolva
