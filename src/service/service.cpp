/*
 * Registers, starts, stops and removes the Windows service through the ServiceManager interface.
 * install_service opens the manager, reuses or creates the service entry with the quoted
 * executable path, then waits for the service to run. uninstall_service stops the service if it is
 * not stopped, then removes it. Every handle is wrapped in an ScHandle right after it is opened,
 * so each early return closes it through the same manager.
 */
#include "service/service.hpp"

#include <fmt/format.h>

#include "base/command_line.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/os_error.hpp"
#include "base/unique_handle.hpp"

namespace kolva {
namespace {

constexpr std::string_view target = SERVICE_WINDOWS_LOG_TARGET;

namespace text {
constexpr std::string_view already_registered = "[service] kolva-helper already registered; reusing";
constexpr std::string_view installed = "[service] installed kolva-helper as LocalSystem Windows service";
constexpr std::string_view start_failed = "[service] start() returned (non-fatal): {}";
constexpr std::string_view running = "[service] kolva-helper is Running";
constexpr std::string_view not_running = "[service] kolva-helper did not reach Running within timeout";
constexpr std::string_view uninstalled = "[service] uninstalled kolva-helper Windows service";
}  // namespace text

// Each pair grants just what its procedure calls: install must create the entry and query and
// start it, while uninstall must query, stop and delete it.
constexpr std::uint32_t install_manager_access = scm::manager_connect | scm::manager_create_service;
constexpr std::uint32_t install_service_access = scm::service_query_status | scm::service_start;
constexpr std::uint32_t uninstall_manager_access = scm::manager_connect;
constexpr std::uint32_t uninstall_service_access =
    scm::service_query_status | scm::service_stop | scm::delete_access;

// A handle of the service manager, closed through it. Declared manager first, service second, so
// that the service handle is closed before the manager handle on every path.
struct ScHandleTraits {
  using Handle = ServiceManager::Handle;
  static constexpr Handle none = nullptr;
  static bool is_open(Handle handle) { return handle != nullptr; }
  void close(Handle handle) const { manager->close(handle); }
  ServiceManager* manager = nullptr;
};
using ScHandle = UniqueHandle<ScHandleTraits>;

// Starts the service unless it is already running or starting, and only logs a failed start. It
// then polls the state up to install_wait_queries (20) times, pausing 250 ms after each answer
// that is not running: at most 20 × 250 ms = 5 s. Timing out is only logged and still returns
// success; only a failed query is an error.
std::expected<void, ServiceError> start_and_wait_for_running(ServiceManager& manager,
                                                             ServiceManager::Handle service) {
  auto state = manager.query_state(service);
  if (!state) return std::unexpected(state.error());
  if (*state != scm::state_running && *state != scm::state_start_pending) {
    if (auto started = manager.start(service); !started)
      log_warn(target, text::start_failed, debug_form(started.error()));
  }
  for (int query = 0; query < install_wait_queries; ++query) {
    auto now = manager.query_state(service);
    if (!now) return std::unexpected(now.error());
    if (*now == scm::state_running) {
      log_info(target, text::running);
      return {};
    }
    manager.sleep(install_wait_pause);
  }
  log_warn(target, text::not_running);
  return {};
}

}  // namespace

ServiceError service_error_from_os(std::uint32_t code) {
  return ServiceError::os(code, os_error_text(code));
}

// nul_in_argument yields ArgumentHasNul with the argument's name; every other kind is shown as
// Winapi with the stored text.
std::string debug_form(const ServiceError& error) {
  if (error.kind == ServiceError::Kind::nul_in_argument)
    return fmt::format("ArgumentHasNul(\"{}\")", error.text);
  return fmt::format("Winapi({})", error.text);
}

std::wstring quote_command_line_argument(std::wstring_view argument) {
  // For C:\tools\helper.exe nothing matches and the path comes back as is. C:\Program Files\...
  // has a blank, so append_quoted_argument quotes it.
  if (argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(argument);
  std::wstring quoted;
  append_quoted_argument(quoted, argument);
  return quoted;
}

std::expected<void, ServiceError> install_service(ServiceManager& manager) {
  auto opened_manager = manager.open_manager(install_manager_access);
  if (!opened_manager) return std::unexpected(opened_manager.error());
  ScHandle scm_handle(*opened_manager, {&manager});

  // Whatever made the path unavailable, the caller is told "access denied".
  auto exe_path = manager.current_exe_path();
  if (!exe_path) return std::unexpected(service_error_from_os(scm::error_access_denied));

  // Any failure to open, not only an absent service, leads to creating the service. An existing
  // entry is reused with its current settings.
  auto service = manager.open_service(scm_handle.get(), SERVICE_NAME, install_service_access);
  if (service) {
    log_info(target, text::already_registered);
  } else {
    ServiceCreation creation{
        .name = std::wstring(SERVICE_NAME),
        .display_name = std::wstring(SERVICE_DISPLAY_NAME),
        .desired_access = install_service_access,
        .service_type = scm::own_process,
        .start_type = scm::auto_start,
        .error_control = scm::error_normal,
        .binary_path = quote_command_line_argument(*exe_path),
    };
    service = manager.create_service(scm_handle.get(), creation);
    if (!service) return std::unexpected(service.error());
    log_info(target, text::installed);
  }
  // Both branches reach this line, so the reused handle and the new one are closed the same way
  // after the wait.
  ScHandle service_handle(*service, {&manager});
  return start_and_wait_for_running(manager, service_handle.get());
}

std::expected<void, ServiceError> uninstall_service(ServiceManager& manager) {
  auto opened_manager = manager.open_manager(uninstall_manager_access);
  if (!opened_manager) return std::unexpected(opened_manager.error());
  ScHandle scm_handle(*opened_manager, {&manager});

  auto service = manager.open_service(scm_handle.get(), SERVICE_NAME, uninstall_service_access);
  if (!service) return std::unexpected(service.error());
  ScHandle service_handle(*service, {&manager});

  auto state = manager.query_state(service_handle.get());
  if (!state) return std::unexpected(state.error());
  // A stop is requested only when the state is not stopped. A failed stop returns before removal,
  // so the entry stays registered.
  if (*state != scm::state_stopped) {
    if (auto stopped = manager.stop(service_handle.get()); !stopped) return std::unexpected(stopped.error());
  }
  if (auto removed = manager.remove(service_handle.get()); !removed) return std::unexpected(removed.error());
  log_info(target, text::uninstalled);
  return {};
}

}  // namespace kolva
