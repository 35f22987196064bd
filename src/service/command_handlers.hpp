// The handlers behind the command pipe: each command's handler is plugged in here, and nowhere
// else. The service hands them to the command server that it starts.
#pragma once

#include "ipc/pipe_server.hpp"

namespace kolva {

#ifdef _WIN32
// Every handler on the machine's own platforms.
const CommandHandlers& production_command_handlers();
#endif

}  // namespace kolva
