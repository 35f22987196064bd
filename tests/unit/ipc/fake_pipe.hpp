// Pipe instances in memory, for driving the pipe servers' loops inside an io_context.
//
// A FakeClient says what a client does: the bytes it sends, whether it then closes its end or
// stays silent, whether the last bytes of its request come late, whether it takes the answer and
// closes after reading it, and whether writes to it fail. The FakePipes factory makes instances,
// can be told to fail a creation, hands each waiting instance the next client that arrives, and
// lets a connected client leave. Waits that nothing will end (a silent client, no client at all)
// last until the waiting coroutine is cancelled, as real pipe I/O does; a discard also ends when
// its instance is interrupted, from any thread.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/pipe_io.hpp"

namespace kolva::testing {

struct FakeClient {
  // What the client does.
  std::vector<std::uint8_t> sends;
  bool closes_after_sending = true;  // else it stays connected and silent
  // Bytes that complete the read waiting for them only `late_after` later, and then even when the
  // server has given up on the client meanwhile: a read whose completion is on its way cannot be
  // taken back. With `late_at_once` the read takes that long without handing its thread back,
  // as a read that completes at once after the thread was held up elsewhere.
  std::vector<std::uint8_t> late_sends;
  std::chrono::milliseconds late_after{0};
  bool late_at_once = false;
  bool closes_after_answer = true;  // else it stays connected once it has the answer, until it leaves
  bool takes_answer = true;         // else the answer's write waits until the server gives up
  std::optional<std::string> write_error;
  int writes_before_error = 0;  // writes that succeed before write_error applies
  // A wait of the server on it that is cancelled throws, as awaiting anything in a cancelled
  // coroutine does, instead of failing with an error.
  bool throws_when_cancelled = false;

  // What the server did to it.
  std::size_t bytes_taken = 0;  // read as request bytes
  std::size_t bytes_discarded = 0;
  std::vector<std::uint8_t> received;
  int writes = 0;
  bool disconnected = false;
  bool left = false;  // closed its end (FakePipes::leave)
};

// The operations of the factory and the instances, as FakePipes::before names them.
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kDiscard = "discard";
inline constexpr std::string_view kDisconnect = "disconnect";

// What a read of a client that has closed its end fails with.
inline constexpr std::string_view kClientLeft = "The pipe has been ended. (os error 109)";

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Four length bytes (little-endian) and then `payload`.
inline std::vector<std::uint8_t> framed(std::string_view payload) {
  std::vector<std::uint8_t> out(4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class FakePipes {
 public:
  explicit FakePipes(asio::io_context& context) : FakePipes(context.get_executor()) {}
  // For a server that makes its fakes on the executor it runs on.
  explicit FakePipes(const asio::any_io_executor& executor)
      : executor_(executor), changes_(std::in_place, executor, asio::steady_timer::time_point::max()) {}

  struct Creation {
    std::string name;
    bool first;
    bool operator==(const Creation&) const = default;
  };

  // Calls of the factory, in order, failed ones included.
  std::vector<Creation> creations;
  // Makes the creation with this index (0 is the first call) fail with the message.
  std::map<std::size_t, std::string> creation_failures;
  // Results that the next waits for a client end with instead of a client.
  std::deque<std::string> connect_failures;
  // Results of the next disconnects.
  std::deque<std::string> disconnect_failures;
  // Instances alive now, and the most ever alive at once.
  int live = 0;
  int most_live = 0;
  // Clients given up on because their time was up.
  int abandoned = 0;
  // Called with the operation's name (kCreate, kConnect, ...) before each operation; what it
  // throws, the operation throws.
  std::function<void(std::string_view operation)> before;

  PipeFactory factory() {
    return [this](std::string_view name,
                  bool first) -> std::expected<std::unique_ptr<PipeInstance>, std::string> {
      const std::size_t index = creations.size();
      creations.push_back({std::string(name), first});
      if (before) before(kCreate);
      if (auto failure = creation_failures.find(index); failure != creation_failures.end())
        return std::unexpected(failure->second);
      return std::make_unique<Instance>(*this);
    };
  }

  // For a test that destroys the io_context itself: lets go of everything this object holds on
  // it, so that only the instances (owned by the servers) remain there.
  void forget_context() { changes_.reset(); }

  // A client opens the pipe; the next instance that waits (or waits already) takes it.
  void arrive(std::shared_ptr<FakeClient> client) {
    waiting_.push_back(std::move(client));
    changes_->cancel();
  }

  // A connected client closes its end: reads of it fail from now on, a pending one included.
  void leave(const std::shared_ptr<FakeClient>& client) {
    client->left = true;
    changes_->cancel();
  }

 private:
  class Instance final : public PipeInstance {
   public:
    explicit Instance(FakePipes& pipes)
        : pipes_(pipes), forever_(pipes.executor_), interruption_(std::make_shared<InterruptState>(&pipes)) {
      forever_.expires_at(asio::steady_timer::time_point::max());
      pipes_.most_live = std::max(pipes_.most_live, ++pipes_.live);
    }
    ~Instance() override {
      interruption_->pipes = nullptr;
      --pipes_.live;
    }

    asio::awaitable<std::expected<void, std::string>> connect() override {
      if (pipes_.before) pipes_.before(kConnect);
      if (!pipes_.connect_failures.empty()) {
        std::string failure = std::move(pipes_.connect_failures.front());
        pipes_.connect_failures.pop_front();
        co_return std::unexpected(failure);
      }
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      while (pipes_.waiting_.empty()) {
        co_await pipes_.changes_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (state.cancelled() != asio::cancellation_type::none)
          co_return std::unexpected(std::string("cancelled"));
      }
      client_ = std::move(pipes_.waiting_.front());
      pipes_.waiting_.pop_front();
      co_return std::expected<void, std::string>{};
    }

    asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> buffer) override {
      if (pipes_.before) pipes_.before(kRead);
      if (abandoned_) co_return std::unexpected(std::string("abandoned"));
      std::size_t available = client_->sends.size() - client_->bytes_taken;
      if (available < buffer.size() && !client_->late_sends.empty() &&
          available + client_->late_sends.size() >= buffer.size()) {
        if (client_->late_at_once) {
          std::this_thread::sleep_for(client_->late_after);
        } else {
          asio::steady_timer late(pipes_.executor_, client_->late_after);
          co_await late.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        client_->sends.insert(client_->sends.end(), client_->late_sends.begin(), client_->late_sends.end());
        client_->late_sends.clear();
        available = client_->sends.size() - client_->bytes_taken;
      }
      if (available >= buffer.size()) {
        std::copy_n(client_->sends.begin() + static_cast<std::ptrdiff_t>(client_->bytes_taken), buffer.size(),
                    buffer.begin());
        client_->bytes_taken += buffer.size();
        co_return std::expected<void, std::string>{};
      }
      client_->bytes_taken += available;
      if (client_->closes_after_sending) co_return std::unexpected(std::string("early eof"));
      co_await wait_forever();
      if (client_->throws_when_cancelled && !abandoned_) throw_cancelled();
      co_return std::unexpected(std::string(abandoned_ ? "abandoned" : "cancelled"));
    }

    asio::awaitable<std::expected<void, std::string>> write_all(
        std::span<const std::uint8_t> bytes) override {
      if (pipes_.before) pipes_.before(kWrite);
      if (abandoned_) co_return std::unexpected(std::string("abandoned"));
      if (client_->left) co_return std::unexpected(std::string("The pipe is being closed. (os error 232)"));
      if (!client_->takes_answer) {
        co_await wait_forever();
        co_return std::unexpected(std::string(abandoned_ ? "abandoned" : "cancelled"));
      }
      if (client_->write_error && client_->writes >= client_->writes_before_error)
        co_return std::unexpected(*client_->write_error);
      ++client_->writes;
      client_->received.insert(client_->received.end(), bytes.begin(), bytes.end());
      co_return std::expected<void, std::string>{};
    }

    asio::awaitable<Discarded> discard_until_closed() override {
      if (pipes_.before) pipes_.before(kDiscard);
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      while (true) {
        client_->bytes_discarded += client_->sends.size() - client_->bytes_taken;
        client_->bytes_taken = client_->sends.size();
        if (abandoned_) co_return Discarded{false, "abandoned"};
        if (client_->closes_after_answer || client_->left)
          co_return Discarded{false, std::string(kClientLeft)};
        if (interruption_->requested.exchange(false)) co_return Discarded{true, {}};
        co_await pipes_.changes_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (state.cancelled() != asio::cancellation_type::none) {
          if (client_->throws_when_cancelled) throw_cancelled();
          co_return Discarded{false, "cancelled"};
        }
      }
    }

    std::expected<void, std::string> disconnect() override {
      client_->disconnected = true;
      if (pipes_.before) pipes_.before(kDisconnect);
      if (!pipes_.disconnect_failures.empty()) {
        std::string failure = std::move(pipes_.disconnect_failures.front());
        pipes_.disconnect_failures.pop_front();
        return std::unexpected(failure);
      }
      return {};
    }

    void abandon() override {
      abandoned_ = true;
      ++pipes_.abandoned;
      forever_.cancel();
      pipes_.changes_->cancel();
    }

    // The request is kept until a discard takes it; the wake-up is handed to the executor, where
    // the waits are, since it may come from any thread.
    void interrupt() noexcept override {
      interruption_->requested = true;
      asio::post(pipes_.executor_, [interruption = interruption_] {
        if (interruption->pipes != nullptr) interruption->pipes->changes_->cancel();
      });
    }

   private:
    static void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

    asio::awaitable<void> wait_forever() {
      co_await forever_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

    // An interrupt's wake-up may run after the instance is gone; it then wakes nothing.
    struct InterruptState {
      explicit InterruptState(FakePipes* p) : pipes(p) {}
      std::atomic<bool> requested{false};
      FakePipes* pipes;  // only on the executor
    };

    FakePipes& pipes_;
    asio::steady_timer forever_;
    std::shared_ptr<FakeClient> client_;
    bool abandoned_ = false;
    std::shared_ptr<InterruptState> interruption_;
  };

  asio::any_io_executor executor_;
  // Cancelled to wake the instances that wait for a client to arrive, to leave or to be given up.
  std::optional<asio::steady_timer> changes_;
  std::deque<std::shared_ptr<FakeClient>> waiting_;
};

}  // namespace kolva::testing
