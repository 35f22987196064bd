// Runs a server loop on a strand of its own inside a multi-threaded io_context (the events server
// on the runtime's worker threads).
//
// Completions of the loop's operations may arrive on any worker thread, and a coroutine and its
// cancellation slots must never be touched from two threads at once. On a strand every
// completion and every cancellation of the loop runs one at a time. The caller's own
// cancellation is handed over to the strand the same way, so cancelling the caller cancels the
// loop where it waits.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace kolva {

template <typename T>
asio::awaitable<T> run_serialized(asio::awaitable<T> body) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto relay = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([relay, strand](asio::cancellation_type type) {
      asio::post(strand, [relay, type] { relay->emit(type); });
    });
  }
  T result = co_await asio::co_spawn(strand, std::move(body),
                                     asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
  if (caller.is_connected()) caller.clear();
  co_return result;
}

// True once the coroutine whose state this is has been cancelled: a server that is being dropped
// neither logs nor creates anything more. (Awaiting anything in a cancelled coroutine throws, so
// the loops look at the state they took when they began.)
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace kolva
