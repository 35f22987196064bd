// The handlers behind the command pipe. Each command's handler is plugged in here, and nowhere
// else; an entry left empty answers that its command is not built yet.
#include "pipe_server.hpp"
#include "wfp_ctrl.hpp"

namespace kolva {

const CommandHandlers& production_command_handlers() {
  static const CommandHandlers handlers{
      .tun_up = {},
      .tun_down = {},
#ifdef _WIN32
      .killswitch_enable =
          [](const std::vector<std::string>& server_ips, const std::string& adapter_name,
             std::uint16_t server_port) { return killswitch_enable(server_ips, adapter_name, server_port); },
      .killswitch_disable = [] { return killswitch_disable(); },
      .cleanup_orphaned_wfp = [] { cleanup_orphaned_wfp(); },
#endif
  };
  return handlers;
}

}  // namespace kolva
