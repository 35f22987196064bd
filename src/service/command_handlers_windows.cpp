/*
 * Builds, once, the table of command handlers that the command server calls. Each lambda forwards
 * its request fields to the matching operation and looks up system_platforms() anew on every call.
 */
#include "service/command_handlers.hpp"
#include "service/system_platforms.hpp"

namespace kolva {

const CommandHandlers& production_command_handlers() {
  // A function-local static is built on the first call, only once even with concurrent callers,
  // and the returned reference stays valid for the rest of the process.
  static const CommandHandlers handlers{
      .tun_up =
          [](const std::string& adapter_name, const std::string& gateway, const std::vector<std::string>& dns,
             const std::string& xray_config_path, const std::string& xray_exe_path) {
            return tun_up(system_platforms().tunnel, adapter_name, gateway, dns, xray_config_path,
                          xray_exe_path);
          },
      .tun_down =
          [](const std::string& adapter_name) { return tun_down(system_platforms().tunnel, adapter_name); },
      .killswitch_enable =
          [](const std::vector<std::string>& server_ips, const std::string& adapter_name,
             std::uint16_t server_port) {
            return killswitch_enable(system_platforms().wfp, KILLSWITCH_ENGINE(), server_ips, adapter_name,
                                     server_port);
          },
      .killswitch_disable = [] { return killswitch_disable(system_platforms().wfp, KILLSWITCH_ENGINE()); },
      .cleanup_orphaned_wfp = [] { cleanup_orphaned_wfp(system_platforms().wfp); },
  };
  return handlers;
}

}  // namespace kolva
