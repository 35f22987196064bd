// kolva-helper.exe: the process entry. A windowed program, so that no mode ever opens a console;
// everything it reports goes to the log.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log_files.hpp"
#include "ipc/events.hpp"
#include "ipc/pipe_server.hpp"
#include "service/command_handlers.hpp"
#include "service/orphan_cleanup.hpp"
#include "service/service.hpp"
#include "service/service_host.hpp"
#include "service/system_platforms.hpp"

namespace {

std::optional<std::wstring> first_argument() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return std::nullopt;
  std::optional<std::wstring> first;
  if (count > 1) first = arguments[1];
  LocalFree(arguments);
  return first;
}

// Never destroyed: the service thread may still hold it while the process ends.
kolva::ServiceMainTracker& service_main_tracker() {
  static auto* tracker = new kolva::ServiceMainTracker;
  return *tracker;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  kolva::ServiceMainTracker::Running running(service_main_tracker());
  // The start arguments are read and otherwise ignored.
  std::vector<std::wstring> start_arguments(argv, argv + argc);
  auto port = kolva::make_system_service_control_port();
  const kolva::SystemPlatforms& platforms = kolva::system_platforms();
  kolva::ServiceParts parts{
      .cleanup_orphaned_adapters = [&] { kolva::cleanup_orphaned_adapters(platforms.wintun); },
      .cleanup_orphaned_wfp_sublayers = [&] { kolva::cleanup_orphaned_wfp(platforms.wfp); },
      .run_pipe_server = [] { return kolva::run_pipe_server(kolva::production_command_handlers()); },
      .run_events_server = [] { return kolva::run_events_server(); },
  };
  kolva::run_service_main(*port, parts);
}

std::expected<void, kolva::ServiceError> start_service_dispatcher() {
  std::wstring name(kolva::SERVICE_NAME);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table))
    return std::unexpected(kolva::service_error_from_os(GetLastError()));
  // Bounded, so that a service thread stuck past its stopped report cannot keep the process.
  constexpr std::chrono::seconds service_thread_grace{5};
  service_main_tracker().wait_until_done(service_thread_grace);
  return {};
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  kolva::init_process_logger();
  kolva::log_before_terminate();
  kolva::run_process_mode(
      first_argument(),
      {
          .install_service = [] { return kolva::install_service(kolva::system_platforms().service_manager); },
          .uninstall_service =
              [] { return kolva::uninstall_service(kolva::system_platforms().service_manager); },
          .start_service_dispatcher = start_service_dispatcher,
      });
  // Every mode ends with exit code 0; outcomes are only logged.
  return 0;
}
