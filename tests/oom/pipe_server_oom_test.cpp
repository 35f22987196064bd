// The command server when memory runs out: every allocation of a client's exchange is made to
// fail in turn (failing_allocator.hpp), over pipe instances that await their operations as the
// Windows instance does (port_pipes.hpp). Whatever fails costs that client at most; the server
// goes on serving, keeps its deadlines, and nothing is leaked (LeakSanitizer checks at exit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "failing_allocator.hpp"
#include "ipc/pipe_server.hpp"
#include "port_pipes.hpp"
#include "support/log_capture.hpp"

namespace kolva {
namespace {

using namespace std::chrono_literals;
using testing::PortClient;

std::vector<std::uint8_t> framed(std::string_view payload) {
  const auto frame = frame_message(payload);
  return {frame.begin(), frame.end()};
}

std::shared_ptr<PortClient> ping_client() {
  return std::make_shared<PortClient>(framed(R"({"op":"Ping"})"));
}

std::string received(const PortClient& client) {
  return {client.received.begin(), client.received.end()};
}

const std::string kAnswer = [] {
  const auto frame = frame_message(R"({"ok":true})");
  return std::string(frame.begin(), frame.end());
}();

// One command server over PortPipes, on a context that the test runs by hand.
class Server {
 public:
  Server(bool through_port, CommandServerLimits limits) : pipes(through_port) {
    asio::co_spawn(
        context,
        serve_command_pipe(
            pipes.factory(),
            [](const HelperCommand&) {
              return HelperResponse{.ok = true, .error = std::nullopt, .data = std::nullopt};
            },
            limits),
        asio::bind_cancellation_slot(
            stop.slot(), [this](std::exception_ptr, std::expected<void, std::string>) { ended = true; }));
    settle();
  }
  ~Server() {
    stop.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_TRUE(ended) << "the server did not end when cancelled";
    EXPECT_EQ(pipes.live, 0) << "a pipe instance outlived its server";
  }

  // Runs what is ready and what the port reports.
  void settle() {
    do {
      context.restart();
      context.poll();
    } while (pipes.port.deliver());
  }

  // Runs, timers included, until `done` holds; false after five seconds.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      context.restart();
      context.run_one_for(5ms);
      settle();
    }
    return done();
  }

  // A client that sends nothing is given up on after the request time, and the next client is
  // answered.
  void expect_still_serving(std::string_view where) {
    auto silent = std::make_shared<PortClient>(std::vector<std::uint8_t>{}, true);
    auto next = ping_client();
    pipes.arrive(silent);
    pipes.arrive(next);
    EXPECT_TRUE(run_until([&] { return !next->received.empty(); })) << where << ": the next client waits";
    EXPECT_TRUE(silent->disconnected) << where;
    EXPECT_EQ(received(*next), kAnswer) << where;
    EXPECT_FALSE(ended) << where << ": the server ended";
  }

  asio::io_context context;
  testing::PortPipes pipes;  // after the context: what its port still holds goes first
  asio::cancellation_signal stop;
  bool ended = false;
};

// Every operation of the pipe instances completes at once, or every one goes through the port.
class CommandServerOutOfMemory : public ::testing::TestWithParam<bool> {
 protected:
  bool through_port() const { return GetParam(); }
};

TEST_P(CommandServerOutOfMemory, AnyAllocationOfAnExchangeMayFailAndTheServerGoesOnServing) {
  const CommandServerLimits limits{.request_time = 50ms, .answer_time = 5s};
  std::size_t n = 1;
  for (;; ++n) {
    const std::string where = "allocation " + std::to_string(n);
    // A fresh server each time, so that the exchange arms the deadline's timer.
    Server server(through_port(), limits);
    auto failing = ping_client();
    server.pipes.arrive(failing);
    testing::fail_allocation(n);
    server.settle();
    if (!testing::disarm_allocation_failure()) {
      EXPECT_EQ(received(*failing), kAnswer) << where;
      break;
    }
    EXPECT_THAT(received(*failing), ::testing::AnyOf("", kAnswer)) << where;
    EXPECT_TRUE(failing->disconnected) << where << ": the client was left connected";
    server.expect_still_serving(where);
    if (HasFailure()) break;
  }
  // A whole exchange allocates far more than this.
  EXPECT_GT(n, 20u);
}

// The deadline's timer re-arms itself from its own completion handler, every granularity (the
// shorter of the two limits) while a client is served. When that fails, the client's deadline
// can no longer be kept: it is given up on at once.
TEST_P(CommandServerOutOfMemory, ADeadlineThatCannotBeReArmedDropsItsClientAtOnce) {
  testing::LogCapture log;
  Server server(through_port(), {.request_time = 5s, .answer_time = 20ms});
  auto silent = std::make_shared<PortClient>(std::vector<std::uint8_t>{}, true);
  server.pipes.arrive(silent);
  server.settle();
  ASSERT_FALSE(silent->disconnected);

  // Nothing else runs until the timer wakes.
  const auto began = std::chrono::steady_clock::now();
  testing::fail_allocation(1);
  EXPECT_TRUE(server.run_until([&] { return silent->disconnected; }));
  EXPECT_TRUE(testing::disarm_allocation_failure());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "dropped at its deadline, not at the failure";
  EXPECT_TRUE(log.contains(LogLevel::debug, "kolva_helper_lib::pipe_server::windows_impl",
                           "[pipe_server] read length: timed out"));

  auto next = ping_client();
  server.pipes.arrive(next);
  server.settle();
  EXPECT_EQ(received(*next), kAnswer);
  EXPECT_FALSE(server.ended);
}

INSTANTIATE_TEST_SUITE_P(Operations, CommandServerOutOfMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughThePort" : "AtOnce";
                         });

}  // namespace
}  // namespace kolva
