#include "ipc/pipe_server.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "ipc/client_text.hpp"
#include "ipc/pipe_loop.hpp"
#include "ipc/port_await.hpp"
#include "ipc/serialized_task.hpp"
#include "protocol/validation.hpp"

namespace kolva {
namespace {

// Everything the command server logs or answers.
constexpr std::string_view kLoopTarget = PIPE_SERVER_WINDOWS_LOG_TARGET;
constexpr std::string_view kDispatchTarget = PIPE_SERVER_LOG_TARGET;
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
    .client_failed = "[pipe_server] serving client failed: {}",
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
constexpr char kCleanupFailed[] = "[pipe_server] cleanup_orphaned_wfp failed: {}";
constexpr char kDispatchFailed[] = "[pipe_server] handle_command failed: {}";
constexpr char kOutOfMemory[] = "{}: out of memory";
constexpr std::string_view kMessageTooLarge = "message too large";
constexpr std::string_view kParseErrorAnswer = "JSON parse error: ";
constexpr std::string_view kValidationErrorAnswer = "validation error: ";
constexpr std::string_view kInstallServiceRefusal =
    "InstallService must not be sent over the pipe (service is already running)";
constexpr std::string_view kTimedOut = "timed out";

using Clock = std::chrono::steady_clock;

HelperResponse success() {
  return HelperResponse{.ok = true, .error = std::nullopt, .data = std::nullopt};
}

HelperResponse failure(std::string message) {
  return HelperResponse{.ok = false, .error = std::move(message), .data = std::nullopt};
}

// A handler's message is often built from the request's fields (a path, an adapter name), so
// the log line escapes it; the answer carries it unchanged.
HelperResponse from_handler(const HandlerResult& result, fmt::format_string<ClientText> failed_line) {
  if (result) return success();
  log_error(kDispatchTarget, failed_line, ClientText{result.error()});
  return failure(result.error());
}

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The time limits of the client being served, kept by one timer for the whole server. Setting
// a limit only records its deadline: the timer, once waiting, wakes at least every `granularity`
// while a client is watched, gives up on the client once its deadline has passed, and stops
// waking when no client is watched. A timer armed and cancelled for every read and write would
// cost a trip through the completion port each time.
//
// Every deadline lies at least `granularity` after the moment it was started, and the timer never
// waits longer than that, so it is never late. Used from one thread at a time.
class ClientDeadline {
 public:
  ClientDeadline(const asio::any_io_executor& executor, Clock::duration granularity)
      : state_(std::make_shared<State>(executor, granularity)) {}
  ~ClientDeadline() {
    state_->pipe = nullptr;
    state_->closed = true;
    state_->timer.cancel();
  }
  ClientDeadline(const ClientDeadline&) = delete;
  ClientDeadline& operator=(const ClientDeadline&) = delete;

  // A new client: `pipe` is abandoned once `limit` (at least the granularity) has passed.
  void watch(PipeInstance& pipe, Clock::duration limit) {
    state_->pipe = &pipe;
    state_->expired = false;
    restart(limit);
  }
  // The next step of the same client gets `limit` of its own; a client already given up on
  // stays given up on.
  void restart(Clock::duration limit) {
    if (state_->pipe == nullptr) return;
    const auto now = Clock::now();
    state_->deadline = now + limit;
    if (!state_->waiting) wait(state_, std::min(state_->deadline, now + state_->granularity));
  }
  // No client is watched any more.
  void stop() { state_->pipe = nullptr; }
  // True when the last client watched was abandoned because its time was up.
  bool expired() const { return state_->expired; }
  // True once the deadline of the client watched has passed, whether or not the timer has woken
  // to give up on it yet.
  bool passed() const { return state_->expired || Clock::now() >= state_->deadline; }

 private:
  struct State {
    State(const asio::any_io_executor& executor, Clock::duration granularity)
        : timer(executor), granularity(granularity) {}
    asio::steady_timer timer;
    Clock::duration granularity;
    Clock::time_point deadline{};
    PipeInstance* pipe = nullptr;
    bool waiting = false;
    bool expired = false;
    bool closed = false;
  };

  // Wakes the timer at `until`. A deadline that cannot be kept (no memory for the wait) gives up
  // on the client at once, as when its time is up: the timer is re-armed from its own completion
  // handler, where a throw would escape the context's run(), and `waiting` must never claim a
  // wait that was not armed, or no client would be given up on again.
  static void wait(const std::shared_ptr<State>& state, Clock::time_point until) noexcept {
    try {
      state->timer.expires_at(until);
      state->timer.async_wait([state](const asio::error_code&) { woken(state); });
      state->waiting = true;
    } catch (...) {
      give_up(*state);
    }
  }

  static void woken(const std::shared_ptr<State>& state) noexcept {
    state->waiting = false;
    if (state->closed || state->pipe == nullptr) return;
    const auto now = Clock::now();
    if (now >= state->deadline) {
      give_up(*state);
      return;
    }
    wait(state, std::min(state->deadline, now + state->granularity));
  }

  static void give_up(State& state) noexcept {
    state.expired = true;
    std::exchange(state.pipe, nullptr)->abandon();
  }

  std::shared_ptr<State> state_;
};

// Stops watching when a client's exchange ends, however it ends.
struct Watching {
  ClientDeadline& deadline;
  ~Watching() { deadline.stop(); }
};

// A failed read or write of a client whose time is up reads "timed out".
std::string_view failure_text(const std::string& error, const ClientDeadline& deadline) {
  return deadline.expired() ? kTimedOut : std::string_view(error);
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Steps from the payload to a command that may run: read, log, validate. A request that cannot
// run yields its refusal instead.
std::expected<HelperCommand, HelperResponse> checked_command(std::string_view payload) {
  auto command = deserialize_helper_command(payload);
  if (!command) {
    // The reader's message quotes the client's text (an unknown "op" as it was sent).
    log_warn(kLoopTarget, kParseError, ClientText{command.error()});
    return std::unexpected(failure(std::string(kParseErrorAnswer) + command.error()));
  }
  log_info(kLoopTarget, kCommand, debug_form(*command));
  if (auto valid = validate_command(*command); !valid) {
    log_warn(kLoopTarget, kValidationFailed, ClientText{valid.error()});
    return std::unexpected(failure(std::string(kValidationErrorAnswer) + valid.error()));
  }
  return std::move(*command);
}

// One connection: read the request, answer it, and let the client read the answer. Returns
// early, without an answer, when a read fails or times out.
asio::awaitable<void> serve_client(PipeInstance& pipe, const CommandDispatch& dispatch,
                                   const CommandServerLimits& limits, ClientDeadline& deadline) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const Watching watching{deadline};

  // Our own decision: the whole request must arrive within limits.request_time of the
  // connection; a client past it is dropped unanswered and the next client is served.
  deadline.watch(pipe, limits.request_time);

  std::array<std::uint8_t, 4> length_bytes{};
  auto read = co_await pipe.read_exact(length_bytes);
  if (cancelled(state)) co_return;
  if (!read) {
    log_debug(kLoopTarget, kReadLength, failure_text(read.error(), deadline));
    co_return;
  }
  const std::uint32_t length =
      static_cast<std::uint32_t>(length_bytes[0]) | static_cast<std::uint32_t>(length_bytes[1]) << 8 |
      static_cast<std::uint32_t>(length_bytes[2]) << 16 | static_cast<std::uint32_t>(length_bytes[3]) << 24;

  HelperResponse answer;
  if (length > MAX_REQUEST_BYTES) {
    log_warn(kLoopTarget, kOversized, length);
    answer = failure(std::string(kMessageTooLarge));
  } else {
    // Allocated only now that the length has passed the limit.
    std::vector<std::uint8_t> payload(length);
    if (length > 0) {
      read = co_await pipe.read_exact(payload);
      if (cancelled(state)) co_return;
      if (!read) {
        log_debug(kLoopTarget, kReadPayload, failure_text(read.error(), deadline));
        co_return;
      }
    }
    // Cancelling the reads cannot take back a read whose completion was already on its way, and
    // a read that completes at once never lets the timer run: a request whose last byte came
    // after its deadline is dropped here, as if the read had timed out.
    if (deadline.passed()) {
      log_debug(kLoopTarget, kReadPayload, kTimedOut);
      co_return;
    }
    auto command = checked_command(as_text(payload));
    if (!command) {
      answer = std::move(command.error());
    } else {
      // The service sees a Stop only when this server hands its thread back, and pipe
      // operations that complete at once never do: hand it back once before a command runs, so
      // that no command starts after a Stop (the server is then dropped right here).
      co_await yield_turn();
      if (cancelled(state)) co_return;
      // Reading, logging and checking a large request take time of their own: a request whose
      // deadline passed meanwhile is dropped as one that came late, and never runs.
      if (deadline.passed()) {
        log_debug(kLoopTarget, kReadPayload, kTimedOut);
        co_return;
      }
      answer = dispatch(*command);
    }
  }

  auto text = serialize_helper_response(answer);
  if (!text) {
    log_warn(kLoopTarget, kSerializeFailed, text.error());
    co_return;
  }
  const auto frame = frame_message(*text);

  // Our own decision: disconnecting discards what the client has not read yet, so the answer is
  // followed by a wait for the client to close its end; whatever it sends meanwhile is thrown
  // away unread. Writing and waiting together take at most limits.answer_time.
  deadline.restart(limits.answer_time);
  auto written = co_await pipe.write_all(frame);
  if (cancelled(state)) co_return;
  if (!written) {
    log_debug(kLoopTarget, kWriteError, failure_text(written.error(), deadline));
    co_return;
  }
  co_await pipe.discard_until_closed();
}

}  // namespace

static HelperResponse run_handler(const HelperCommand& command, const CommandHandlers& handlers) {
  return std::visit(
      Overloaded{
          [&](const TunUp& c) {
            return from_handler(
                handlers.tun_up(c.adapter_name, c.gateway, c.dns, c.xray_config_path, c.xray_exe_path),
                kTunUpFailed);
          },
          [&](const TunDown& c) { return from_handler(handlers.tun_down(c.adapter_name), kTunDownFailed); },
          [](const InstallService&) { return failure(std::string(kInstallServiceRefusal)); },
          [&](const KillswitchEnable& c) {
            return from_handler(handlers.killswitch_enable(c.server_ips, c.adapter_name, c.server_port),
                                kKillswitchEnableFailed);
          },
          [&](const KillswitchDisable&) {
            return from_handler(handlers.killswitch_disable(), kKillswitchDisableFailed);
          },
          [&](const ForceWfpFlush&) {
            handlers.cleanup_orphaned_wfp();
            return success();
          },
          [](const Ping&) { return success(); },
      },
      command);
}

// Running out of memory inside a handler fails that command alone: it is answered with an error,
// logged as the handler's failure, and the server goes on serving.
static HelperResponse out_of_memory(const HelperCommand& command) {
  struct Handler {
    std::string_view name;
    fmt::format_string<ClientText> failed_line;
  };
  const Overloaded handler_of{
      [](const TunUp&) {
        return Handler{"tun_up", kTunUpFailed};
      },
      [](const TunDown&) {
        return Handler{"tun_down", kTunDownFailed};
      },
      [](const KillswitchEnable&) {
        return Handler{"killswitch_enable", kKillswitchEnableFailed};
      },
      [](const KillswitchDisable&) {
        return Handler{"killswitch_disable", kKillswitchDisableFailed};
      },
      [](const ForceWfpFlush&) {
        return Handler{"cleanup_orphaned_wfp", kCleanupFailed};
      },
      [](const auto&) {
        return Handler{"handle_command", kDispatchFailed};
      },
  };
  const Handler handler = std::visit(handler_of, command);
  return from_handler(std::unexpected(fmt::format(kOutOfMemory, handler.name)), handler.failed_line);
}

HelperResponse handle_command(const HelperCommand& command, const CommandHandlers& handlers) {
  try {
    return run_handler(command, handlers);
  } catch (const std::bad_alloc&) {
    return out_of_memory(command);
  }
}

asio::awaitable<std::expected<void, std::string>> serve_command_pipe(PipeFactory make_instance,
                                                                     CommandDispatch dispatch,
                                                                     CommandServerLimits limits) {
  try {
    const auto executor = co_await asio::this_coro::executor;
    ClientDeadline deadline(executor, std::min(limits.request_time, limits.answer_time));
    co_return co_await serve_pipe_instances(make_instance, kLoopTexts, [&](PipeInstance& pipe) {
      return serve_client(pipe, dispatch, limits, deadline);
    });
  } catch (const std::exception& e) {
    // A cancelled server may end this way; its outcome is then not looked at.
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kolva
