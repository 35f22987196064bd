// One pipe server, the command pipe's or the events pipe's, run over FakePipes inside an
// io_context that the test steps by hand. The two pipes share their instance loop; each brings
// its own name, log lines and way of serving a client, which CommandPipe and EventsPipe describe,
// so that one suite of the loop's behaviour runs over both.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/events.hpp"
#include "ipc/fake_pipe.hpp"
#include "ipc/pipe_io.hpp"
#include "ipc/pipe_server.hpp"
#include "support/log_capture.hpp"

namespace kolva::testing {

inline std::string received(const FakeClient& client) {
  return {client.received.begin(), client.received.end()};
}

// The command pipe: a client sends one framed request and gets one framed answer.
struct CommandPipe {
  static constexpr std::string_view kLabel = "CommandPipe";
  static constexpr std::string_view kName = R"(\\.\pipe\kolva-helper)";
  static constexpr std::string_view kLoop = "kolva_helper_lib::pipe_server::windows_impl";
  // The loop's texts as this pipe words them; "{}" stands for the reason.
  static constexpr std::string_view kCreateFirstFailed = "create first pipe instance: ";
  static constexpr std::string_view kListening = R"([pipe_server] listening on \\.\pipe\kolva-helper)";
  static constexpr std::string_view kConnectError = "[pipe_server] connect error: {}; re-creating pipe";
  static constexpr std::string_view kCannotRecreate = "[pipe_server] cannot re-create pipe: {}";
  static constexpr std::string_view kCannotPreCreate =
      "[pipe_server] cannot pre-create next pipe instance: {}";
  static constexpr std::string_view kDisconnectError = "[pipe_server] disconnect error: {}";
  static constexpr std::string_view kCannotRecreateAfterClient =
      "[pipe_server] cannot re-create pipe after client: {}";
  static constexpr std::string_view kLoopExited = "[pipe_server] server loop exited";
  static constexpr std::string_view kWriteFailed = "[pipe_server] write response error (client gone?): {}";
  static constexpr std::string_view kClientFailed = "[pipe_server] serving client failed: {}";

  asio::awaitable<std::expected<void, std::string>> server(PipeFactory factory) {
    return serve_command_pipe(
        std::move(factory),
        [this](const HelperCommand& command) {
          dispatched.push_back(command);
          if (before_dispatch) before_dispatch(command);
          return dispatch_answer;
        },
        limits);
  }

  // Its request is in the pipe when it connects; it closes its end once it has the answer.
  static std::shared_ptr<FakeClient> client_to_serve() {
    auto client = std::make_shared<FakeClient>();
    client->sends = framed(R"({"op":"Ping"})");
    return client;
  }
  // It has sent part of its request and then stays silent.
  static std::shared_ptr<FakeClient> held_client() {
    auto client = std::make_shared<FakeClient>();
    client->sends = {3, 0, 0, 0, '{'};
    client->closes_after_sending = false;
    return client;
  }
  // The request went with the client; the answer is what a served client gets.
  void exchange() {}
  static std::string served_frame() {
    const auto frame = frame_message(R"({"ok":true})");
    return {frame.begin(), frame.end()};
  }
  void end_connection(FakePipes&, const std::shared_ptr<FakeClient>&) {}  // it closed after the answer
  // Nothing of the command pipe outlives its loop.
  void expect_gone_with_the_loop(LogCapture&) {}

  CommandServerLimits limits;
  HelperResponse dispatch_answer{.ok = true, .error = std::nullopt, .data = std::nullopt};
  std::vector<HelperCommand> dispatched;
  // Called for every command dispatched; what it throws, the dispatch throws.
  std::function<void(const HelperCommand&)> before_dispatch;
};

// The events pipe: a connected client gets every event raised while it stays.
struct EventsPipe {
  static constexpr std::string_view kLabel = "EventsPipe";
  static constexpr std::string_view kName = R"(\\.\pipe\kolva-helper-events)";
  static constexpr std::string_view kLoop = "kolva_helper_lib::events::windows_impl";
  static constexpr std::string_view kPush = "kolva_helper_lib::events";
  static constexpr std::string_view kCreateFirstFailed = "create first events pipe instance: ";
  static constexpr std::string_view kListening = R"([events] listening on \\.\pipe\kolva-helper-events)";
  static constexpr std::string_view kConnectError = "[events] connect error: {}; re-creating pipe";
  static constexpr std::string_view kCannotRecreate = "[events] cannot re-create events pipe: {}";
  static constexpr std::string_view kCannotPreCreate =
      "[events] cannot pre-create next events pipe instance: {}";
  static constexpr std::string_view kDisconnectError = "[events] disconnect error: {}";
  static constexpr std::string_view kCannotRecreateAfterClient =
      "[events] cannot re-create events pipe after client: {}";
  static constexpr std::string_view kLoopExited = "[events] server loop exited";
  static constexpr std::string_view kWriteFailed = "[events] write event failed (client gone?): {}";
  static constexpr std::string_view kClientFailed = "[events] serving client failed: {}";

  asio::awaitable<std::expected<void, std::string>> server(PipeFactory factory) {
    return serve_events_pipe(std::move(factory), slot);
  }

  // It stays connected, sending nothing, until it leaves.
  static std::shared_ptr<FakeClient> client_to_serve() {
    auto client = std::make_shared<FakeClient>();
    client->closes_after_sending = false;
    client->closes_after_answer = false;
    return client;
  }
  static std::shared_ptr<FakeClient> held_client() { return client_to_serve(); }
  void exchange() { push("event"); }
  static std::string served_frame() {
    const auto frame = frame_message("event");
    return {frame.begin(), frame.end()};
  }
  void end_connection(FakePipes& pipes, const std::shared_ptr<FakeClient>& client) { pipes.leave(client); }
  // The receiver goes with the loop: an event raised later is dropped with a warning.
  void expect_gone_with_the_loop(LogCapture& log) {
    log.clear();
    push("late");
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre(CapturedLine{LogLevel::warn, std::string(kPush),
                                                    "[events] push_event: receiver gone; event dropped"}));
  }

  void push(std::string text) { push_event(slot, std::move(text)); }

  EventSenderSlot slot;
};

// The pipe's own state (Pipe) lives longer than the server, which the destructor stops.
template <class Pipe>
class PipeServerTest : public ::testing::Test, protected Pipe {
 protected:
  ~PipeServerTest() override {
    stop.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_TRUE(outcome.has_value()) << "the server did not end when cancelled";
    EXPECT_EQ(pipes.live, 0) << "a pipe instance outlived its server";
  }

  void start() { start(this->server(pipes.factory())); }
  void start(asio::awaitable<std::expected<void, std::string>> server) {
    asio::co_spawn(context, std::move(server),
                   asio::bind_cancellation_slot(
                       stop.slot(), [this](std::exception_ptr error, std::expected<void, std::string> r) {
                         EXPECT_FALSE(error);
                         outcome = std::move(r);
                       }));
    settle();
  }

  // Runs everything that is ready; the fakes then wait for something the test does next.
  void settle() {
    context.restart();
    context.poll();
  }

  // Runs until `done` holds, timers included; fails after five seconds.
  void run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      context.restart();
      context.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done());
  }

  // The client connects and the pipe's exchange with it takes place.
  void serve(const std::shared_ptr<FakeClient>& client) {
    pipes.arrive(client);
    settle();
    this->exchange();
    settle();
  }
  void end_connection(const std::shared_ptr<FakeClient>& client) {
    Pipe::end_connection(pipes, client);
    settle();
  }

  // Lines of the loop's target only, as level and text.
  std::vector<std::pair<LogLevel, std::string>> loop_lines() const {
    std::vector<std::pair<LogLevel, std::string>> out;
    for (const auto& line : log.lines())
      if (line.target == Pipe::kLoop) out.emplace_back(line.level, line.message);
    return out;
  }
  // One of the pipe's texts with its reason.
  static std::string line(std::string_view text, std::string_view reason) {
    return fmt::format(fmt::runtime(text), reason);
  }

  asio::io_context context;
  FakePipes pipes{context};
  LogCapture log;
  asio::cancellation_signal stop;
  std::optional<std::expected<void, std::string>> outcome;
};

}  // namespace kolva::testing
