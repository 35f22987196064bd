// The command pipe: the server loop that reads one framed request per connection and writes one
// framed answer, and the dispatch of a valid request to its handler.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/pipe_io.hpp"
#include "protocol/helper_command.hpp"

namespace kolva {

inline constexpr std::string_view COMMAND_PIPE_NAME = R"(\\.\pipe\kolva-helper)";

// The largest request payload the command server reads, in bytes.
inline constexpr std::uint32_t MAX_REQUEST_BYTES = 1'048'576;

// A handler's outcome: success, or a message that the client receives unchanged as "error".
using HandlerResult = std::expected<void, std::string>;

// The handlers behind the commands, one entry each, every one of them set. The service fills them
// in and hands them to the server it starts; tests pass their own.
struct CommandHandlers {
  std::function<HandlerResult(const std::string& adapter_name, const std::string& gateway,
                              const std::vector<std::string>& dns, const std::string& xray_config_path,
                              const std::string& xray_exe_path)>
      tun_up;
  std::function<HandlerResult(const std::string& adapter_name)> tun_down;
  std::function<HandlerResult(const std::vector<std::string>& server_ips, const std::string& adapter_name,
                              std::uint16_t server_port)>
      killswitch_enable;
  std::function<HandlerResult()> killswitch_disable;
  std::function<void()> cleanup_orphaned_wfp;
};

// Runs the handler of a command that passed validate_command and turns its outcome into the
// answer. Handler failures are logged at error level.
HelperResponse handle_command(const HelperCommand& command, const CommandHandlers& handlers);

// How long the command server waits for one client.
struct CommandServerLimits {
  // From the connection to the last byte of the request: one silent or slow client must not
  // hold off every client behind it.
  std::chrono::milliseconds request_time{10'000};
  // From the start of the answer's write until the client closes its end: the answer is not
  // disconnected away before the client has read it, and a client that never reads is dropped.
  std::chrono::milliseconds answer_time{2'000};
};

using CommandDispatch = std::function<HelperResponse(const HelperCommand&)>;

// The server loop of the command pipe over any kind of pipe instance. Ends with an error only
// when its first instance cannot be made; ends with success when no new instance can be made;
// otherwise serves until it is cancelled, which closes its instances. Runs on an executor that
// runs one handler at a time: the service runs it on its own thread's context.
asio::awaitable<std::expected<void, std::string>> serve_command_pipe(PipeFactory make_instance,
                                                                     CommandDispatch dispatch,
                                                                     CommandServerLimits limits = {});

#ifdef _WIN32
// The command server on "\\.\pipe\kolva-helper", dispatching to `handlers`.
asio::awaitable<std::expected<void, std::string>> run_pipe_server(CommandHandlers handlers);
#endif

}  // namespace kolva
