/*
 * Serves the helper's command pipe, where each connection carries one length-prefixed JSON request
 * and gets at most one length-prefixed JSON answer. serve_command_pipe passes a per-client
 * coroutine to serve_pipe_instances and awaits the whole loop through run_serialized. serve_client
 * reads the four-byte little-endian length and then the payload, both under one request deadline.
 * answer_request parses, validates and dispatches the payload, and the answer is framed by
 * frame_message, written, and held open until the client closes or a second deadline passes.
 * handle_command maps each command alternative onto an optional handler in CommandHandlers,
 * answering "is not built yet" when that handler is missing.
 */
#include "pipe_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "logger.hpp"
#include "pipe_loop.hpp"
#include "serialized_task.hpp"
#include "validation.hpp"

namespace kolva {
namespace {

// Everything the command server logs or answers.
constexpr std::string_view kLoopTarget = "kolva_helper_lib::pipe_server::windows_impl";
// Used for handler failures through from_handler; request-level logging uses kLoopTarget.
constexpr std::string_view kDispatchTarget = "kolva_helper_lib::pipe_server";
constexpr PipeLoopTexts kLoopTexts{
    .pipe_name = COMMAND_PIPE_NAME,
    .target = kLoopTarget,
    .create_first_failed = "create first pipe instance: ",
    .listening = "[pipe_server] listening on {}",
    .connect_error = "[pipe_server] connect error: {}; re-creating pipe",
    .cannot_recreate = "[pipe_server] cannot re-create pipe: {}",
    .client_connected = "[pipe_server] client connected",
    .cannot_pre_create = "[pipe_server] cannot pre-create next pipe instance: {}",
    .disconnect_error = "[pipe_server] disconnect error: {}",
    .cannot_recreate_after_client = "[pipe_server] cannot re-create pipe after client: {}",
    .loop_exited = "[pipe_server] server loop exited",
};
constexpr char kReadLength[] = "[pipe_server] read length: {}";
constexpr char kOversized[] = "[pipe_server] oversized message ({} bytes)";
constexpr char kReadPayload[] = "[pipe_server] read payload: {}";
constexpr char kParseError[] = "[pipe_server] JSON parse error: {}";
constexpr char kCommand[] = "[pipe_server] command: {}";
constexpr char kValidationFailed[] = "[pipe_server] validation failed: {}";
constexpr char kSerializeFailed[] = "[pipe_server] serialize response failed: {}";
constexpr char kWriteError[] = "[pipe_server] write response error (client gone?): {}";
constexpr char kTunUpFailed[] = "[pipe_server] tun_up failed: {}";
constexpr char kTunDownFailed[] = "[pipe_server] tun_down failed: {}";
constexpr char kKillswitchEnableFailed[] = "[pipe_server] killswitch_enable failed: {}";
constexpr char kKillswitchDisableFailed[] = "[pipe_server] killswitch_disable failed: {}";
// These strings go to the client in the answer's error field; the kX[] strings above are only log
// lines.
constexpr std::string_view kMessageTooLarge = "message too large";
constexpr std::string_view kParseErrorAnswer = "JSON parse error: ";
constexpr std::string_view kValidationErrorAnswer = "validation error: ";
constexpr std::string_view kInstallServiceRefusal =
    "InstallService must not be sent over the pipe (service is already running)";
constexpr std::string_view kNotBuiltYet = " is not built yet";
constexpr std::string_view kTimedOut = "timed out";

// A success carries neither an error nor any data.
HelperResponse success() {
  return HelperResponse{.ok = true, .error = std::nullopt, .data = std::nullopt};
}

HelperResponse failure(std::string message) {
  return HelperResponse{.ok = false, .error = std::move(message), .data = std::nullopt};
}

// Yields, for example, "TunUp is not built yet".
HelperResponse not_built_yet(std::string_view variant) {
  return failure(std::string(variant) + std::string(kNotBuiltYet));
}

// On error, the handler's message is logged through failed_line and also returned to the client
// unchanged.
HelperResponse from_handler(const HandlerResult& result, fmt::format_string<const std::string&> failed_line) {
  if (result) return success();
  log_error(kDispatchTarget, failed_line, result.error());
  return failure(result.error());
}

// Merges the lambdas in handle_command into one visitor that has an overload for each command
// type.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

asio::awaitable<void> wait_until(asio::steady_timer& deadline) {
  // as_tuple keeps a timer error or cancellation from throwing, so losing the race in before()
  // ends this quietly.
  co_await deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// `operation`, or "timed out" when `deadline` passes first (the operation is then cancelled).
asio::awaitable<std::expected<void, std::string>> before(
    asio::steady_timer& deadline, asio::awaitable<std::expected<void, std::string>> operation) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other; the result is a variant, with index 0 holding
  // the operation's result and index 1 standing for the timer.
  auto outcome = co_await (std::move(operation) || wait_until(deadline));
  if (outcome.index() == 1) co_return std::unexpected(std::string(kTimedOut));
  co_return std::move(std::get<0>(outcome));
}

// A view over the vector's bytes, valid only while the vector lives; no UTF-8 check happens here.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Steps from the payload to the answer: read, log, validate, dispatch.
HelperResponse answer_request(std::string_view payload, const CommandDispatch& dispatch) {
  auto command = deserialize_helper_command(payload);
  if (!command) {
    log_warn(kLoopTarget, kParseError, command.error());
    return failure(std::string(kParseErrorAnswer) + command.error());
  }
  // Logged before validation, so commands that are later rejected still show up in the log.
  log_info(kLoopTarget, kCommand, debug_form(*command));
  // Validation comes before dispatch, so handlers only ever see commands that passed
  // validate_command.
  if (auto valid = validate_command(*command); !valid) {
    log_warn(kLoopTarget, kValidationFailed, valid.error());
    return failure(std::string(kValidationErrorAnswer) + valid.error());
  }
  return dispatch(*command);
}

// One connection: read the request, answer it, and let the client read the answer. Returns
// early, without an answer, when a read fails or times out.
asio::awaitable<void> serve_client(PipeInstance& pipe, const CommandDispatch& dispatch,
                                   const CommandServerLimits& limits) {
  const auto executor = co_await asio::this_coro::executor;
  // Checked after each await, so a cancelled server returns without logging the read error that
  // cancellation causes.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;

  // Our own decision: the whole request must arrive within limits.request_time of the
  // connection; a client past it is dropped unanswered and the next client is served.
  asio::steady_timer request_deadline(executor, limits.request_time);

  std::array<std::uint8_t, 4> length_bytes{};
  auto read = co_await before(request_deadline, pipe.read_exact(length_bytes));
  if (cancelled(state)) co_return;
  if (!read) {
    log_debug(kLoopTarget, kReadLength, read.error());
    co_return;
  }
  // Little-endian: the bytes 2C 01 00 00 give 0x012C = 300.
  const std::uint32_t length =
      static_cast<std::uint32_t>(length_bytes[0]) | static_cast<std::uint32_t>(length_bytes[1]) << 8 |
      static_cast<std::uint32_t>(length_bytes[2]) << 16 | static_cast<std::uint32_t>(length_bytes[3]) << 24;

  HelperResponse answer;
  // The oversized payload is never read; the client is still answered "message too large".
  if (length > MAX_REQUEST_BYTES) {
    log_warn(kLoopTarget, kOversized, length);
    answer = failure(std::string(kMessageTooLarge));
  } else {
    // Allocated only now that the length has passed the limit.
    std::vector<std::uint8_t> payload(length);
    // A zero length skips the read, and the empty payload goes straight to answer_request.
    if (length > 0) {
      read = co_await before(request_deadline, pipe.read_exact(payload));
      if (cancelled(state)) co_return;
      if (!read) {
        log_debug(kLoopTarget, kReadPayload, read.error());
        co_return;
      }
    }
    answer = answer_request(as_text(payload), dispatch);
  }

  auto text = serialize_helper_response(answer);
  // If serialisation fails, the client gets no answer at all.
  if (!text) {
    log_warn(kLoopTarget, kSerializeFailed, text.error());
    co_return;
  }
  const auto frame = frame_message(*text);

  // Our own decision: disconnecting discards what the client has not read yet, so the answer is
  // followed by a wait for the client to close its end; whatever it sends meanwhile is thrown
  // away unread. Writing and waiting together take at most limits.answer_time.
  asio::steady_timer answer_deadline(executor, limits.answer_time);
  auto written = co_await before(answer_deadline, pipe.write_all(frame));
  if (cancelled(state)) co_return;
  if (!written) {
    log_debug(kLoopTarget, kWriteError, written.error());
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // The outcome is not looked at; the coroutine returns either way.
  co_await (pipe.discard_until_closed() || wait_until(answer_deadline));
}

}  // namespace

// Example: the payload "{}" becomes 02 00 00 00 followed by '{' and '}', six bytes in all.
std::vector<std::uint8_t> frame_message(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame(payload.size() + 4);
  frame[0] = static_cast<std::uint8_t>(length);
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length >> 16);
  frame[3] = static_cast<std::uint8_t>(length >> 24);
  // Skipped for an empty payload, whose data pointer may be null.
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

HelperResponse handle_command(const HelperCommand& command, const CommandHandlers& handlers) {
  // Every lambda returns a HelperResponse, so std::visit has one return type, and each alternative
  // picks its lambda by type.
  return std::visit(
      Overloaded{
          [&](const TunUp& c) {
            if (!handlers.tun_up) return not_built_yet("TunUp");
            return from_handler(
                handlers.tun_up(c.adapter_name, c.gateway, c.dns, c.xray_config_path, c.xray_exe_path),
                kTunUpFailed);
          },
          [&](const TunDown& c) {
            if (!handlers.tun_down) return not_built_yet("TunDown");
            return from_handler(handlers.tun_down(c.adapter_name), kTunDownFailed);
          },
          [](const InstallService&) { return failure(std::string(kInstallServiceRefusal)); },
          [&](const KillswitchEnable& c) {
            if (!handlers.killswitch_enable) return not_built_yet("KillswitchEnable");
            return from_handler(handlers.killswitch_enable(c.server_ips, c.adapter_name, c.server_port),
                                kKillswitchEnableFailed);
          },
          [&](const KillswitchDisable&) {
            if (!handlers.killswitch_disable) return not_built_yet("KillswitchDisable");
            return from_handler(handlers.killswitch_disable(), kKillswitchDisableFailed);
          },
          [&](const ForceWfpFlush&) {
            if (!handlers.cleanup_orphaned_wfp) return not_built_yet("ForceWfpFlush");
            // Its result is not reported: once the handler exists, the answer is always success.
            handlers.cleanup_orphaned_wfp();
            return success();
          },
          [](const Ping&) { return success(); },
      },
      command);
}

HelperResponse handle_command(const HelperCommand& command) {
  // Fetches the production handlers afresh on every call.
  return handle_command(command, production_command_handlers());
}

// dispatch and limits are held by value in this coroutine frame, so the per-client lambda, which
// captures them by reference, stays valid while the loop runs inside it.
asio::awaitable<std::expected<void, std::string>> serve_command_pipe(PipeFactory make_instance,
                                                                     CommandDispatch dispatch,
                                                                     CommandServerLimits limits) {
  // An exception escaping the loop is turned into an error result carrying its what() text.
  try {
    co_return co_await run_serialized(serve_pipe_instances(
        make_instance, kLoopTexts, [&](PipeInstance& pipe) { return serve_client(pipe, dispatch, limits); }));
  } catch (const std::exception& e) {
    // A cancelled server may end this way; its outcome is then not looked at.
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kolva
