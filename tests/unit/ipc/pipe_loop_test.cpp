#include "ipc/pipe_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <new>

#include "ipc/pipe_server_fixture.hpp"

namespace kolva {
namespace {

using ::testing::ElementsAre;
using testing::FakePipes;
using testing::received;

// The instance loop that both pipes share, run over each pipe's name and texts.
template <class Pipe>
class PipeLoop : public testing::PipeServerTest<Pipe> {
 protected:
  void cancel_while_serving(bool wait_throws) {
    this->start();
    auto held = Pipe::held_client();
    held->throws_when_cancelled = wait_throws;
    this->pipes.arrive(held);
    this->settle();
    EXPECT_EQ(this->pipes.live, 2);  // the one being served and the one in advance

    this->log.clear();
    const auto made = this->pipes.creations.size();
    this->stop.emit(asio::cancellation_type::terminal);
    this->settle();
    ASSERT_TRUE(this->outcome.has_value());
    EXPECT_TRUE(this->outcome->has_value()) << this->outcome->error();
    EXPECT_EQ(this->pipes.live, 0);
    EXPECT_EQ(this->pipes.creations.size(), made) << "an instance was made while stopping";
    EXPECT_TRUE(held->received.empty());
    EXPECT_FALSE(held->disconnected);
    EXPECT_TRUE(this->log.lines().empty());
    this->expect_gone_with_the_loop(this->log);
  }
};

struct PipeLabel {
  template <class Pipe>
  static std::string GetName(int) {
    return std::string(Pipe::kLabel);
  }
};

using Pipes = ::testing::Types<testing::CommandPipe, testing::EventsPipe>;
TYPED_TEST_SUITE(PipeLoop, Pipes, PipeLabel);

TYPED_TEST(PipeLoop, FirstInstanceFailureEndsTheServerWithItsMessage) {
  const std::string failure = "create_with_security_attributes_raw: Access is denied. (os error 5)";
  this->pipes.creation_failures[0] = failure;
  this->start();
  ASSERT_TRUE(this->outcome.has_value());
  EXPECT_EQ(*this->outcome, std::unexpected(std::string(TypeParam::kCreateFirstFailed) + failure));
  EXPECT_THAT(this->pipes.creations, ElementsAre(FakePipes::Creation{std::string(TypeParam::kName), true}));
  EXPECT_TRUE(this->log.lines().empty());
  this->expect_gone_with_the_loop(this->log);
}

TYPED_TEST(PipeLoop, FailedWaitReplacesTheInstance) {
  const std::string failure = "No process is on the other end of the pipe. (os error 233)";
  this->pipes.connect_failures.push_back(failure);
  this->start();
  EXPECT_TRUE(
      this->log.contains(LogLevel::warn, TypeParam::kLoop, this->line(TypeParam::kConnectError, failure)));
  auto client = TypeParam::client_to_serve();
  this->serve(client);
  EXPECT_EQ(received(*client), TypeParam::served_frame());
  ASSERT_GE(this->pipes.creations.size(), 2u);
  EXPECT_EQ(this->pipes.creations[1], (FakePipes::Creation{std::string(TypeParam::kName), false}));
  EXPECT_LE(this->pipes.most_live, 2);
}

TYPED_TEST(PipeLoop, FailedWriteOrDisconnectIsLoggedAndServingGoesOn) {
  const std::string write_failure = "The pipe is being closed. (os error 232)";
  const std::string disconnect_failure = "The pipe has been ended. (os error 109)";
  this->pipes.disconnect_failures.push_back(disconnect_failure);
  this->start();
  auto gone = TypeParam::client_to_serve();
  gone->write_error = write_failure;
  auto next = TypeParam::client_to_serve();
  this->serve(gone);
  this->serve(next);
  EXPECT_TRUE(gone->disconnected);
  EXPECT_TRUE(this->log.contains(LogLevel::debug, TypeParam::kLoop,
                                 this->line(TypeParam::kWriteFailed, write_failure)));
  EXPECT_TRUE(this->log.contains(LogLevel::debug, TypeParam::kLoop,
                                 this->line(TypeParam::kDisconnectError, disconnect_failure)));
  EXPECT_EQ(received(*next), TypeParam::served_frame());
}

TYPED_TEST(PipeLoop, NoInstanceAfterAFailedWaitEndsTheLoop) {
  this->pipes.connect_failures.push_back("wait failed");
  this->pipes.creation_failures[1] = "no more";
  this->start();
  ASSERT_TRUE(this->outcome.has_value());
  EXPECT_TRUE(this->outcome->has_value());
  EXPECT_THAT(this->loop_lines(),
              ElementsAre(std::pair{LogLevel::info, std::string(TypeParam::kListening)},
                          std::pair{LogLevel::warn, this->line(TypeParam::kConnectError, "wait failed")},
                          std::pair{LogLevel::error, this->line(TypeParam::kCannotRecreate, "no more")},
                          std::pair{LogLevel::info, std::string(TypeParam::kLoopExited)}));
  EXPECT_EQ(this->pipes.live, 0);
  this->expect_gone_with_the_loop(this->log);
}

TYPED_TEST(PipeLoop, ClientIsServedWithoutAnInstanceInAdvanceAndOneIsMadeAfterIt) {
  this->pipes.creation_failures[1] = "busy";
  this->start();
  auto client = TypeParam::client_to_serve();
  this->serve(client);
  EXPECT_TRUE(
      this->log.contains(LogLevel::warn, TypeParam::kLoop, this->line(TypeParam::kCannotPreCreate, "busy")));
  EXPECT_EQ(received(*client), TypeParam::served_frame());
  this->end_connection(client);
  EXPECT_EQ(this->pipes.creations.size(), 3u);
  EXPECT_FALSE(this->outcome.has_value());
}

TYPED_TEST(PipeLoop, NoInstanceInAdvanceNorAfterTheClientEndsTheLoop) {
  this->pipes.creation_failures[1] = "busy";
  this->pipes.creation_failures[2] = "still busy";
  this->start();
  auto client = TypeParam::client_to_serve();
  this->serve(client);
  EXPECT_TRUE(
      this->log.contains(LogLevel::warn, TypeParam::kLoop, this->line(TypeParam::kCannotPreCreate, "busy")));
  this->end_connection(client);
  ASSERT_TRUE(this->outcome.has_value());
  EXPECT_TRUE(this->outcome->has_value());
  const auto lines = this->loop_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            (std::pair{LogLevel::error, this->line(TypeParam::kCannotRecreateAfterClient, "still busy")}));
  EXPECT_EQ(lines.back(), (std::pair{LogLevel::info, std::string(TypeParam::kLoopExited)}));
  this->expect_gone_with_the_loop(this->log);
}

TYPED_TEST(PipeLoop, CancellingClosesEveryInstanceSilently) {
  this->cancel_while_serving(false);
}

// A wait that is cancelled may throw instead of failing with an error, as awaiting in a cancelled
// coroutine does; that is the end of the loop too, never a failure of the client.
TYPED_TEST(PipeLoop, CancellingClosesEveryInstanceSilentlyWhenTheWaitThrows) {
  this->cancel_while_serving(true);
}

// Running out of memory anywhere in one client's turn (a throw) must not end the loop: the
// service would stop, and the kill switch with it. The client is dropped, one line says why, and
// the next client is served.
TYPED_TEST(PipeLoop, AThrowWhileOneClientIsServedCostsThatClientAlone) {
  struct Case {
    std::string_view operation;
    LogLevel level;
    std::string_view text;
    bool first_is_served;
  };
  const Case cases[] = {
      {testing::kWrite, LogLevel::error, TypeParam::kClientFailed, false},
      {testing::kCreate, LogLevel::warn, TypeParam::kCannotPreCreate, true},
      {testing::kDisconnect, LogLevel::debug, TypeParam::kDisconnectError, true},
      {testing::kConnect, LogLevel::warn, TypeParam::kConnectError, true},
  };
  this->start();
  for (const auto& c : cases) {
    bool armed = true;
    this->pipes.before = [&](std::string_view operation) {
      if (armed && operation == c.operation) {
        armed = false;
        throw std::bad_alloc();
      }
    };
    this->log.clear();
    auto first = TypeParam::client_to_serve();
    this->serve(first);
    this->end_connection(first);
    auto next = TypeParam::client_to_serve();
    this->serve(next);

    EXPECT_FALSE(armed) << c.operation;
    EXPECT_EQ(received(*first), c.first_is_served ? TypeParam::served_frame() : "") << c.operation;
    EXPECT_TRUE(first->disconnected) << c.operation;
    EXPECT_EQ(received(*next), TypeParam::served_frame()) << c.operation;
    EXPECT_FALSE(this->outcome.has_value()) << "the loop ended at " << c.operation;
    // Beside the connections and their events, and an events client seen leaving.
    std::vector<std::pair<LogLevel, std::string>> failures;
    for (const auto& line : this->loop_lines())
      if (line.first != LogLevel::info && !line.second.ends_with("] client connected") &&
          line.second != this->line(TypeParam::kWriteFailed, testing::kClientLeft))
        failures.push_back(line);
    EXPECT_THAT(failures, ElementsAre(std::pair{c.level, this->line(c.text, "std::bad_alloc")}))
        << c.operation;
    this->end_connection(next);
  }
  this->pipes.before = nullptr;
  EXPECT_LE(this->pipes.most_live, 2);
}

// The flags of CreateNamedPipeW, as the table of the Win32 API numbers them: only the instance a
// server starts with refuses a name that another process holds already; every instance of either
// pipe is overlapped, a byte stream and closed to remote clients.
TYPED_TEST(PipeLoop, InstancesAreMadeWithThePipeOptions) {
  this->start();
  for (int i = 0; i < 2; ++i) {
    auto client = TypeParam::client_to_serve();
    this->serve(client);
    this->end_connection(client);
  }
  ASSERT_GE(this->pipes.creations.size(), 3u);
  for (std::size_t i = 0; i < this->pipes.creations.size(); ++i) {
    const PipeCreation options = pipe_creation(this->pipes.creations[i].first);
    EXPECT_EQ(options.open_mode, i == 0 ? 0x40080003u : 0x40000003u) << i;
    EXPECT_EQ(options.pipe_mode, 0x00000008u) << i;
    EXPECT_EQ(options.max_instances, 255u) << i;
    EXPECT_EQ(options.out_buffer_size, 65536u) << i;
    EXPECT_EQ(options.in_buffer_size, 65536u) << i;
    EXPECT_EQ(options.default_timeout_ms, 0u) << i;
  }
}

// The service host drops a server that lost the stop race, and ends its runtime, by destroying
// the io_context the server waits in.
template <class Pipe>
class PipeLoopShutdown : public ::testing::Test, protected Pipe {};
TYPED_TEST_SUITE(PipeLoopShutdown, Pipes, PipeLabel);

TYPED_TEST(PipeLoopShutdown, DestroyingTheContextMidClientClosesEveryInstance) {
  testing::LogCapture log;
  auto context = std::make_unique<asio::io_context>();
  FakePipes pipes{*context};
  asio::co_spawn(*context, this->server(pipes.factory()), asio::detached);
  auto held = TypeParam::held_client();
  pipes.arrive(held);
  context->poll();
  this->exchange();  // the events pipe then holds an event it has not written yet
  ASSERT_EQ(pipes.live, 2);

  pipes.forget_context();
  context.reset();
  EXPECT_EQ(pipes.live, 0);
  EXPECT_TRUE(held->received.empty());
  this->expect_gone_with_the_loop(log);
}

}  // namespace
}  // namespace kolva
