/*
 * Drives one named pipe's server. An instance waits for a client, and a spare instance is made
 * while that client is served. The served instance is then disconnected and replaced by the spare.
 * Connect, client and disconnect failures are logged and the loop goes on. It stops only when no
 * instance can be made, and ends without a word on cancellation.
 */
#include "ipc/pipe_loop.hpp"

#include <asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <utility>

#include "base/exception_what.hpp"
#include "base/log.hpp"
#include "ipc/client_text.hpp"
#include "ipc/serialized_task.hpp"

namespace kolva {
namespace {

using MadeInstance = std::expected<std::unique_ptr<PipeInstance>, std::string>;

// A creation that throws (runs out of memory) fails like one that returns its error.
MadeInstance make_pipe(const PipeFactory& make_instance, std::string_view name, bool first) {
  // Only std::exception is converted here, so the caller has a single error path for that case.
  try {
    return make_instance(name, first);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_pipe_instances(const PipeFactory& make_instance,
                                                                       const PipeLoopTexts& texts,
                                                                       const ServeClient& serve_client) {
  // Checked after each await, because a cancelled wait resumes with an error or an exception
  // rather than stopping the coroutine.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto first = make_pipe(make_instance, texts.pipe_name, true);
  // This is the only error result: without a first instance, the name was never claimed.
  if (!first) co_return std::unexpected(std::string(texts.create_first_failed) + first.error());
  std::unique_ptr<PipeInstance> current = std::move(*first);
  log_info(texts.target, fmt::runtime(texts.listening), texts.pipe_name);

  while (true) {
    std::expected<void, std::string> connected;
    try {
      connected = co_await current->connect();
    } catch (const std::exception& e) {
      connected = std::unexpected(std::string(e.what()));
    }
    // Checked before the connect result, so a wait that cancellation ended is neither logged nor
    // retried.
    if (cancelled(state)) co_return std::expected<void, std::string>{};
    if (!connected) {
      log_warn(texts.target, fmt::runtime(texts.connect_error), connected.error());
      auto fresh = make_pipe(make_instance, texts.pipe_name, false);
      if (!fresh) {
        log_error(texts.target, fmt::runtime(texts.cannot_recreate), fresh.error());
        break;
      }
      // The fresh instance exists before this assignment destroys the failed one, so the name
      // stays held.
      current = std::move(*fresh);
      continue;
    }
    log_debug(texts.target, fmt::runtime(texts.client_connected));

    // Made in advance so that the name keeps a waiting instance while this client is served; if
    // this fails, it is tried again after the client.
    std::unique_ptr<PipeInstance> next;
    if (auto made = make_pipe(make_instance, texts.pipe_name, false)) {
      next = std::move(*made);
    } else {
      log_warn(texts.target, fmt::runtime(texts.cannot_pre_create), made.error());
    }

    // Whatever goes wrong with one client is that client's loss alone: the service must go on
    // serving, or the kill switch goes down with it. A server that is being dropped may see its
    // cancellation as an exception here too; it ends below without a word.
    try {
      co_await serve_client(*current);
    } catch (...) {
      // An exception that comes from cancellation passes silently; any other drops only this
      // client.
      if (!cancelled(state))
        log_error(texts.target, fmt::runtime(texts.client_failed),
                  ClientText{exception_what(std::current_exception())});
    }
    if (cancelled(state)) co_return std::expected<void, std::string>{};

    std::expected<void, std::string> disconnected;
    try {
      disconnected = current->disconnect();
    } catch (const std::exception& e) {
      disconnected = std::unexpected(std::string(e.what()));
    }
    if (!disconnected) log_debug(texts.target, fmt::runtime(texts.disconnect_error), disconnected.error());
    if (!next) {
      // A second try for the instance that could not be made in advance; if it fails again, the
      // loop ends with success.
      auto fresh = make_pipe(make_instance, texts.pipe_name, false);
      if (!fresh) {
        log_error(texts.target, fmt::runtime(texts.cannot_recreate_after_client), fresh.error());
        break;
      }
      next = std::move(*fresh);
    }
    // Moving next in destroys the served instance only once its successor exists.
    current = std::move(next);
  }
  log_info(texts.target, fmt::runtime(texts.loop_exited));
  current.reset();
  co_return std::expected<void, std::string>{};
}

}  // namespace kolva
