#include "ipc/pipe_loop.hpp"

#include <asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "base/log.hpp"
#include "ipc/serialized_task.hpp"

namespace kolva {

asio::awaitable<std::expected<void, std::string>> serve_pipe_instances(const PipeFactory& make_instance,
                                                                       const PipeLoopTexts& texts,
                                                                       const ServeClient& serve_client) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto first = make_instance(texts.pipe_name, true);
  if (!first) co_return std::unexpected(std::string(texts.create_first_failed) + first.error());
  std::unique_ptr<PipeInstance> current = std::move(*first);
  log_info(texts.target, fmt::runtime(texts.listening), texts.pipe_name);

  while (true) {
    auto connected = co_await current->connect();
    if (cancelled(state)) co_return std::expected<void, std::string>{};
    if (!connected) {
      log_warn(texts.target, fmt::runtime(texts.connect_error), connected.error());
      auto fresh = make_instance(texts.pipe_name, false);
      if (!fresh) {
        log_error(texts.target, fmt::runtime(texts.cannot_recreate), fresh.error());
        break;
      }
      current = std::move(*fresh);
      continue;
    }
    log_debug(texts.target, fmt::runtime(texts.client_connected));

    std::unique_ptr<PipeInstance> next;
    if (auto made = make_instance(texts.pipe_name, false)) {
      next = std::move(*made);
    } else {
      log_warn(texts.target, fmt::runtime(texts.cannot_pre_create), made.error());
    }

    co_await serve_client(*current);
    if (cancelled(state)) co_return std::expected<void, std::string>{};

    if (auto disconnected = current->disconnect(); !disconnected)
      log_debug(texts.target, fmt::runtime(texts.disconnect_error), disconnected.error());
    if (!next) {
      auto fresh = make_instance(texts.pipe_name, false);
      if (!fresh) {
        log_error(texts.target, fmt::runtime(texts.cannot_recreate_after_client), fresh.error());
        break;
      }
      next = std::move(*fresh);
    }
    current = std::move(next);
  }
  log_info(texts.target, fmt::runtime(texts.loop_exited));
  current.reset();
  co_return std::expected<void, std::string>{};
}

}  // namespace kolva
