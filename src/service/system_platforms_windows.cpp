/*
 * Builds the machine's platforms once, on first call, as function-local statics that live until
 * the process ends. The tunnel platform is tied to the process-wide xray job and expected-exits
 * set, and it deletes adapters through the Wintun platform.
 */
#include "service/system_platforms.hpp"

#include "base/log_files.hpp"
#include "ipc/events.hpp"

namespace kolva {

const SystemPlatforms& system_platforms() {
  static TunnelPlatform tunnel{
      .registry = system_registry(),
      .runner = system_process_runner(),
      .resolver = system_host_resolver(),
      .launcher = system_xray_launcher(),
      .xray = system_xray_platform(),
      .job_slot = XRAY_JOB(),
      .expected_exits = EXPECTED_EXITS(),
      .delete_adapter = [](std::string_view name) { delete_adapter_by_name(system_wintun_platform(), name); },
      .start_watcher =
          [](std::uint32_t pid) {
            // Each exit the watcher sees is pushed to the events pipe with its code and pid.
            start_watcher(
                system_xray_platform(), EXPECTED_EXITS(),
                [](std::int32_t code, std::uint32_t pid) { push_event(xray_exited_event(code, pid)); }, pid);
          },
      .xray_log_directory = [] { return log_directory(); },
  };
  // Declared after `tunnel`, so the reference it holds is to an object that is already built.
  static const SystemPlatforms platforms{
      .service_manager = system_service_manager(),
      .wintun = system_wintun_platform(),
      .tunnel = tunnel,
      .wfp = system_wfp_platform(),
  };
  return platforms;
}

}  // namespace kolva
