/*
 * Runs the events pipe loop on Windows pipe instances created on this coroutine's executor, and
 * publishes its sender in EVENT_SENDER.
 */
#include <asio/this_coro.hpp>

#include "ipc/events.hpp"
#include "ipc/pipe_io.hpp"

namespace kolva {

asio::awaitable<std::expected<void, std::string>> run_events_server() {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await serve_events_pipe(
      [executor](std::string_view name, bool first) { return create_pipe_instance(executor, name, first); },
      EVENT_SENDER);
}

}  // namespace kolva
