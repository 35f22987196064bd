/*
 * Tests the events pipe: the JSON text of an xray-exited event, the channel that carries event
 * texts from any thread to the server, push_event with no channel yet, and the server loop driven
 * through FakePipes in the PipeServerTest fixture. Server tests start the loop, connect clients
 * that stay connected, push texts and call settle() to run the io_context. They then compare each
 * fake client's bytes with concatenated frames and check the captured log lines. Only a client
 * connected when an event is pushed receives it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <limits>
#include <thread>

#include "ipc/events.hpp"
#include "ipc/fake_pipe.hpp"
#include "ipc/pipe_io.hpp"
#include "ipc/pipe_server_fixture.hpp"
#include "support/log_capture.hpp"

namespace kolva {
namespace {

using testing::CapturedLine;
using ::testing::ElementsAre;
using testing::FakeClient;
using testing::FakePipes;

// These are the source names that captured log lines carry: kLoop for the server loop and kPush
// for push_event. kPipe is the name every instance is created with.
constexpr std::string_view kLoop = testing::EventsPipe::kLoop;
constexpr std::string_view kPush = testing::EventsPipe::kPush;
const std::string kPipe{testing::EventsPipe::kName};

// Keys come out in alphabetical order. Code prints signed and pid unsigned, so 0x80000000u shows
// as 2147483648 and the int32 minimum as -2147483648.
TEST(XrayExitedEvent, WritesCodeSignedAndPidUnsignedInKeyOrder) {
  EXPECT_EQ(xray_exited_event(1, 4242), R"({"code":1,"event":"xray-exited","pid":4242})");
  EXPECT_EQ(xray_exited_event(-1, 0x80000000u), R"({"code":-1,"event":"xray-exited","pid":2147483648})");
  EXPECT_EQ(
      xray_exited_event(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max()),
      R"({"code":-2147483648,"event":"xray-exited","pid":4294967295})");
}

TEST(EventChannel, KeepsOrderAndHandsTextsBackOnceTheReceiverIsGone) {
  auto channel = EventChannel::make();
  EXPECT_FALSE(channel.receiver.try_receive());
  ASSERT_TRUE(channel.sender.send("a"));
  ASSERT_TRUE(channel.sender.send("b"));
  EXPECT_EQ(channel.receiver.try_receive(), "a");
  EXPECT_EQ(channel.receiver.try_receive(), "b");
  EXPECT_FALSE(channel.receiver.try_receive());

  // This copy of the sender outlives the receiver, which the inner block destroys. A send then
  // fails and hands its text back in std::unexpected.
  const EventSender sender = channel.sender;
  { EventReceiver gone = std::move(channel.receiver); }
  EXPECT_EQ(sender.send("late"), std::unexpected(std::string("late")));
}

TEST(PushEvent, WithoutAnEventsServerDropsTheEventWithAWarning) {
  testing::LogCapture log;
  EventSenderSlot empty;
  push_event(empty, xray_exited_event(1, 2));
  EXPECT_THAT(log.lines(),
              ElementsAre(CapturedLine{LogLevel::warn, std::string(kPush),
                                       "[events] push_event: no events channel yet; event dropped"}));
}

// ---------------------------------------------------------------------------------------------
// The server loop, driven through fake pipe instances.

std::vector<std::uint8_t> frames(std::initializer_list<std::string_view> texts) {
  // Builds the exact bytes a client should hold: each text framed by frame_message and appended in
  // order, so frames({"one", "two"}) is the frame of "one" followed by the frame of "two".
  std::vector<std::uint8_t> out;
  for (auto text : texts) {
    const auto frame = frame_message(text);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class EventsServer : public testing::PipeServerTest<testing::EventsPipe> {
 protected:
  // A client that stays connected until it leaves, after sending `sends`.
  std::shared_ptr<FakeClient> connect_client(std::string_view sends = {}) {
    auto c = std::make_shared<FakeClient>();
    c->sends = testing::bytes_of(sends);
    // With both flags false, the fake's discard neither sees the client close nor returns, so the
    // client stays connected across events until leave(). arrive() plus settle() lets a waiting
    // instance take it before this returns.
    c->closes_after_sending = false;
    c->closes_after_answer = false;
    pipes.arrive(c);
    settle();
    return c;
  }
};

TEST_F(EventsServer, DeliversOnlyEventsRaisedWhileTheClientIsConnected) {
  start();
  // Pushed before any client connects, so it must not reach c.
  push("before");
  auto c = connect_client("whatever a client sends is thrown away");
  push("one");
  push("two");
  settle();
  EXPECT_EQ(c->received, frames({"one", "two"}));
  EXPECT_THAT(loop_lines(),
              ElementsAre(std::pair{LogLevel::info,
                                    std::string(R"([events] listening on \\.\pipe\kolva-helper-events)")},
                          std::pair{LogLevel::debug, std::string("[events] client connected")},
                          std::pair{LogLevel::info, std::string("[events] delivered event: one")},
                          std::pair{LogLevel::info, std::string("[events] delivered event: two")}));
  // The listening instance is created as the first; a second one is created only after the client
  // connected.
  EXPECT_THAT(pipes.creations,
              ElementsAre(FakePipes::Creation{kPipe, true}, FakePipes::Creation{kPipe, false}));
  EXPECT_FALSE(c->disconnected);
  // The server reads and throws away every byte the client sends.
  EXPECT_EQ(c->bytes_discarded, c->sends.size());
}

// Two clients that connect and leave with no event between them must neither keep their
// instances (the next client would find the pipe busy) nor swallow the next event.
TEST_F(EventsServer, ClientsThatLeaveAreLetGoAtOnceAndTheNextGetsTheNextEvent) {
  start();
  auto first = connect_client();
  auto second = connect_client();  // on the instance made in advance
  // Cleared so the expected lines show only what leaving causes: the first client's departure
  // logged at debug, and only then the second client reported connected.
  log.clear();
  pipes.leave(first);
  settle();
  EXPECT_TRUE(first->disconnected);
  EXPECT_THAT(loop_lines(),
              ElementsAre(std::pair{LogLevel::debug, "[events] write event failed (client gone?): " +
                                                         std::string(testing::kClientLeft)},
                          std::pair{LogLevel::debug, std::string("[events] client connected")}));
  pipes.leave(second);
  settle();
  EXPECT_TRUE(second->disconnected);
  // The instances of both departed clients are gone; one instance remains alive.
  EXPECT_EQ(pipes.live, 1) << "no instance waits for the next client";

  push("raised while nobody listens");
  auto third = connect_client();
  push("next");
  settle();
  EXPECT_EQ(third->received, frames({"next"}));
  EXPECT_TRUE(first->received.empty());
  EXPECT_TRUE(second->received.empty());
  EXPECT_FALSE(third->disconnected);
  // At most the served instance and one made in advance exist together.
  EXPECT_LE(pipes.most_live, 2);
  EXPECT_FALSE(log.contains(LogLevel::info, kLoop, "[events] delivered event: raised while nobody listens"));
}

// The read that notices a departure is kept pending again after every event written.
TEST_F(EventsServer, AClientThatLeavesBetweenEventsIsLetGoBeforeTheNextEvent) {
  start();
  auto c = connect_client();
  push("one");
  settle();
  EXPECT_EQ(c->received, frames({"one"}));
  pipes.leave(c);
  settle();
  EXPECT_TRUE(c->disconnected);
  auto next = connect_client();
  push("two");
  settle();
  // The departed client got nothing more, and the closed-pipe write failure is never logged. The
  // departure was noticed before "two" was written, not by that write failing.
  EXPECT_EQ(c->received, frames({"one"}));
  EXPECT_EQ(next->received, frames({"two"}));
  EXPECT_FALSE(
      log.contains(LogLevel::debug, kLoop,
                   "[events] write event failed (client gone?): The pipe is being closed. (os error 232)"));
}

TEST_F(EventsServer, FailedWriteLosesTheEventAndTheNextClientGetsOnlyLaterOnes) {
  start();
  auto leaving = connect_client();
  leaving->write_error = "The pipe is being closed. (os error 232)";
  // One write succeeds and the next fails, so "kept" arrives, "lost" is dropped and the client is
  // disconnected.
  leaving->writes_before_error = 1;
  push("kept");
  push("lost");
  settle();
  EXPECT_EQ(leaving->received, frames({"kept"}));
  EXPECT_TRUE(leaving->disconnected);
  EXPECT_TRUE(
      log.contains(LogLevel::debug, kLoop,
                   "[events] write event failed (client gone?): The pipe is being closed. (os error 232)"));
  EXPECT_FALSE(log.contains(LogLevel::info, kLoop, "[events] delivered event: lost"));

  // Pushed while no client is connected, so next must see only "fresh".
  push("queued while nobody listens");
  auto next = connect_client();
  push("fresh");
  settle();
  EXPECT_EQ(next->received, frames({"fresh"}));
  EXPECT_LE(pipes.most_live, 2);
}

// The xray watchers push from threads of their own while the server waits for its client: every
// push wakes it, none is lost, and each thread's events reach the client in the order in which
// that thread pushed them.
TEST_F(EventsServer, EventsPushedFromManyThreadsReachTheClientInEachThreadsOrder) {
  start();
  auto c = connect_client();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Total bytes of all 800 frames, so run_until can stop once the client holds them all.
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      total += frame_message(std::to_string(t) + ":" + std::to_string(i)).size();

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        push(std::to_string(t) + ":" + std::to_string(i));
    });
  // The io_context runs on this thread while the sender threads push. Joining only afterwards
  // keeps pushing and delivery overlapping.
  run_until([&] { return c->received.size() >= total; });
  for (auto& s : senders)
    s.join();

  // next[t] is the index that the next text from thread t must carry.
  std::vector<int> next(kThreads, 0);
  std::string_view rest(reinterpret_cast<const char*>(c->received.data()), c->received.size());
  while (rest.size() >= 4) {
    // The length comes from the first two header bytes, low byte first, and bytes 2 and 3 are
    // skipped; this holds because no text exceeds five bytes. For "2:17" the length is 4 and the
    // text starts at offset 4.
    const std::size_t length = static_cast<std::uint8_t>(rest[0]) | static_cast<std::uint8_t>(rest[1]) << 8;
    const std::string_view text = rest.substr(4, length);
    rest.remove_prefix(4 + length);
    // The first character names the thread, a single digit while kThreads stays at ten or below.
    const int t = text[0] - '0';
    ASSERT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
  // No partial frame remains, and every thread's 200 texts arrived in order.
  EXPECT_TRUE(rest.empty());
  EXPECT_THAT(next, ::testing::Each(kEach));
  EXPECT_FALSE(c->disconnected);
}

TEST_F(EventsServer, SecondServerLeavesTheFirstAlone) {
  start();
  std::optional<std::expected<void, std::string>> second;
  // Starts a second server on the same slot; its handler stores the result and ignores the
  // exception pointer.
  asio::co_spawn(context, serve_events_pipe(pipes.factory(), slot),
                 [&](std::exception_ptr, std::expected<void, std::string> r) { second = std::move(r); });
  settle();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
  EXPECT_TRUE(log.contains(LogLevel::warn, kLoop,
                           "[events] events server already initialised; not starting a second one"));
  // Only the first server's listening instance was created: the second server returned success
  // with a warning before making any.
  EXPECT_EQ(pipes.creations.size(), 1u);

  auto c = connect_client();
  push("still served");
  settle();
  EXPECT_EQ(c->received, frames({"still served"}));
}

}  // namespace
}  // namespace kolva
