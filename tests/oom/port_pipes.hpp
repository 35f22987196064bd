// Pipe instances whose every wait is an operation awaited with await_port_operation on a fake
// completion port (ipc/fake_port.hpp), as the Windows instance awaits its overlapped operations:
// either every operation completes at once, or every one goes through the port. A client sends
// its bytes as soon as it connects; reads and writes of it complete as far as it allows, and a
// read of a client with nothing left fails as a closed pipe does, or, for a client that stays
// silent, waits until the client leaves or the read is cancelled. Reads that throw away what the
// client sends can be interrupted (port_await.hpp's Interruption), as the Windows instance's can.
#pragma once

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/fake_port.hpp"
#include "ipc/pipe_io.hpp"
#include "ipc/port_await.hpp"

namespace kolva::testing {

struct PortClient {
  explicit PortClient(std::vector<std::uint8_t> bytes, bool stays_silent = false)
      : sends(std::move(bytes)), silent(stays_silent) {
    // A write lands here within the system call, which allocates nothing.
    received.reserve(4096);
  }

  std::vector<std::uint8_t> sends;
  bool silent;  // once its bytes are read, it stays connected without a word, until it leaves
  // Called with "write" within the system call of each write to it, before the bytes land, and
  // with "discard" as the server begins to throw away what it sends.
  std::function<void(std::string_view operation)> before;

  std::size_t taken = 0;
  std::vector<std::uint8_t> received;
  bool disconnected = false;
  bool left = false;
  FakePort::Record* pending_read = nullptr;  // the read that waits for its next bytes
};

class PortPipes {
 public:
  explicit PortPipes(bool through_port) : through_port_(through_port) {}

  PipeFactory factory() {
    return [this](std::string_view, bool) -> std::expected<std::unique_ptr<PipeInstance>, std::string> {
      return std::make_unique<Instance>(*this);
    };
  }

  // A client opens the pipe: the instance that waits for one takes it, or the next that will.
  void arrive(std::shared_ptr<PortClient> client) {
    if (FakePort::Record* wait =
            port.find([](const FakePort::Record& r) { return r.waits_for != nullptr; })) {
      *static_cast<std::shared_ptr<PortClient>*>(std::exchange(wait->waits_for, nullptr)) = std::move(client);
      FakePort::report(*wait, {0, 0});
      return;
    }
    waiting_.push_back(std::move(client));
  }

  // A connected client closes its end: the read that waits for it fails as a closed pipe's does,
  // and so does every later read.
  void leave(const std::shared_ptr<PortClient>& client) {
    client->left = true;
    if (FakePort::Record* read =
            port.find([&](const FakePort::Record& r) { return &r == client->pending_read && !r.due; }))
      FakePort::report(*read, {kErrorBrokenPipe, 0});
  }

  FakePort port;
  int live = 0;

 private:
  class Instance final : public PipeInstance {
   public:
    explicit Instance(PortPipes& pipes) : pipes_(pipes) { ++pipes_.live; }
    ~Instance() override {
      pipes_.port.cancel_all(this);
      --pipes_.live;
    }

    asio::awaitable<std::expected<void, std::string>> connect() override {
      auto operation = operation_for([this](FakePort::Record& record) {
        if (pipes_.waiting_.empty()) {
          record.waits_for = &client_;
          return IoStart{false, kErrorIoPending, 0};
        }
        client_ = std::move(pipes_.waiting_.front());
        pipes_.waiting_.pop_front();
        return finish(record, 0);
      });
      const IoOutcome outcome = co_await await_port_operation(operation);
      if (outcome.error != 0) co_return std::unexpected(error_text(outcome.error));
      co_return std::expected<void, std::string>{};
    }

    asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> buffer) override {
      while (!buffer.empty()) {
        const IoOutcome outcome = co_await read_some(buffer);
        if (outcome.error != 0) co_return std::unexpected(error_text(outcome.error));
        buffer = buffer.subspan(outcome.bytes);
      }
      co_return std::expected<void, std::string>{};
    }

    asio::awaitable<std::expected<void, std::string>> write_all(
        std::span<const std::uint8_t> bytes) override {
      while (!bytes.empty()) {
        if (abandoned_) co_return std::unexpected(error_text(kErrorOperationAborted));
        auto operation = operation_for([this, bytes](FakePort::Record& record) {
          if (client_->before) client_->before("write");
          client_->received.insert(client_->received.end(), bytes.begin(), bytes.end());
          return finish(record, bytes.size());
        });
        const IoOutcome outcome = co_await await_port_operation(operation);
        if (outcome.error != 0) co_return std::unexpected(error_text(outcome.error));
        bytes = bytes.subspan(outcome.bytes);
      }
      co_return std::expected<void, std::string>{};
    }

    // As the Windows instance's.
    asio::awaitable<Discarded> discard_until_closed() override {
      if (client_->before) client_->before("discard");
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      std::array<std::uint8_t, 64> scratch;
      while (true) {
        const IoOutcome outcome = co_await read_some(scratch, &interruption_);
        if (outcome.error == kErrorOperationAborted && !abandoned_ &&
            state.cancelled() == asio::cancellation_type::none && interruption_.take())
          co_return Discarded{true, {}};
        if (outcome.error != 0) co_return Discarded{false, error_text(outcome.error)};
        if (state.cancelled() != asio::cancellation_type::none)
          co_return Discarded{false, error_text(kErrorOperationAborted)};
        co_await yield_turn();
      }
    }

    std::expected<void, std::string> disconnect() override {
      client_->disconnected = true;
      return {};
    }

    void abandon() override {
      abandoned_ = true;
      pipes_.port.cancel_all(this);
    }

    void interrupt() noexcept override { interruption_.request(); }

   private:
    static std::string error_text(std::uint32_t error) { return "error " + std::to_string(error); }

    // Done at once, or left for the port to report, as the pipes were told.
    IoStart finish(FakePort::Record& record, std::size_t bytes) const {
      if (!pipes_.through_port_) return IoStart{true, 0, bytes};
      FakePort::report(record, {0, bytes});
      return IoStart{false, kErrorIoPending, 0};
    }

    asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> buffer,
                                         Interruption* interruption = nullptr) {
      if (abandoned_) co_return IoOutcome{kErrorOperationAborted, 0};
      auto operation = operation_for([this, buffer](FakePort::Record& record) {
        const auto rest = std::span<const std::uint8_t>(client_->sends).subspan(client_->taken);
        if (rest.empty()) {
          if (!client_->silent || client_->left) return IoStart{false, kErrorBrokenPipe, 0};
          client_->pending_read = &record;
          return IoStart{false, kErrorIoPending, 0};
        }
        const std::size_t bytes = std::min(rest.size(), buffer.size());
        client_->taken += bytes;
        if (!pipes_.through_port_) {
          std::copy_n(rest.begin(), bytes, buffer.begin());
          return IoStart{true, 0, bytes};
        }
        // The bytes land in the buffer only when the port reports the read.
        record.lands = rest.first(bytes);
        record.into = buffer.first(bytes);
        return finish(record, bytes);
      });
      IoOutcome outcome;
      if (interruption == nullptr) {
        outcome = co_await await_port_operation(operation);
      } else {
        InterruptibleOperation interruptible(*interruption, operation);
        outcome = co_await await_port_operation(interruptible);
      }
      client_->pending_read = nullptr;
      co_return outcome;
    }

    template <typename Start>
    FakeOperation<Start> operation_for(Start start) {
      return FakeOperation<Start>(pipes_.port, this, true, std::move(start));
    }

    PortPipes& pipes_;
    std::shared_ptr<PortClient> client_;
    bool abandoned_ = false;
    Interruption interruption_;
  };

  bool through_port_;
  std::deque<std::shared_ptr<PortClient>> waiting_;
};

}  // namespace kolva::testing
