// The handlers behind the command pipe. Each command's handler is plugged in here, and nowhere
// else; an entry left empty answers that its command is not built yet.
#include "pipe_server.hpp"

namespace kolva {

const CommandHandlers& production_command_handlers() {
  static const CommandHandlers handlers{
      .tun_up = {},
      .tun_down = {},
      .killswitch_enable = {},
      .killswitch_disable = {},
      .cleanup_orphaned_wfp = {},
  };
  return handlers;
}

}  // namespace kolva
