// The events server when memory runs out: every allocation of an events client's exchange is made
// to fail in turn (failing_allocator.hpp), over pipe instances that await their operations as the
// Windows instance does (port_pipes.hpp), with events pushed from a thread of their own, as the
// xray watchers push, and from the server's own thread. Whatever fails costs that client at most:
// the server goes on serving, the next client gets its events, and nothing is leaked
// (LeakSanitizer checks at exit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "failing_allocator.hpp"
#include "ipc/events.hpp"
#include "port_pipes.hpp"

namespace kolva {
namespace {

using testing::PortClient;

// Pushes on a thread of its own, started before any allocation is made to fail, one event at a
// time: push() returns once the event is queued, so the server's thread never runs meanwhile.
class Pusher {
 public:
  explicit Pusher(EventSenderSlot& slot) : thread_([this, &slot] { run(slot); }) {}
  ~Pusher() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void push(const char* text) {
    std::unique_lock lock(mutex_);
    text_ = text;
    changed_.notify_all();
    changed_.wait(lock, [this] { return text_ == nullptr; });
  }

 private:
  void run(EventSenderSlot& slot) {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return quit_ || text_ != nullptr; });
      if (quit_) return;
      push_event(slot, text_);
      text_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const char* text_ = nullptr;
  bool quit_ = false;
  std::thread thread_;
};

// The events a client got, in order, in the first `bytes` it received (all, when not given); a
// frame cut short shows as "(cut)".
std::vector<std::string> events_of(const PortClient& client, std::size_t bytes = SIZE_MAX) {
  std::vector<std::string> events;
  std::string_view rest(reinterpret_cast<const char*>(client.received.data()),
                        std::min(bytes, client.received.size()));
  while (!rest.empty()) {
    const std::size_t length = rest.size() < 4 ? rest.size() : static_cast<std::uint8_t>(rest[0]);
    if (rest.size() < 4 + length) {
      events.emplace_back("(cut)");
      break;
    }
    events.emplace_back(rest.substr(4, length));
    rest.remove_prefix(4 + length);
  }
  return events;
}

// One events server over PortPipes, on a context that the test runs by hand.
class Server {
 public:
  explicit Server(bool through_port) : pipes(through_port) {
    asio::co_spawn(
        context, serve_events_pipe(pipes.factory(), slot),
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

  // An event pushed by a handler of the server's own context, while the server waits. Running
  // out of memory in the push itself costs that event, as it costs a watcher thread.
  void push_on_the_context(const char* text) {
    try {
      asio::post(context, [this, text] {
        try {
          push_event(slot, text);
        } catch (const std::bad_alloc&) {
        }
      });
    } catch (const std::bad_alloc&) {
    }
    settle();
  }

  // `client` connects and gets events: one pushed from another thread while the server waits,
  // the one that the client pushes as the server goes back to waiting after the first, and one
  // pushed from the server's context while the server waits again. `before_last` is how many
  // bytes it had got before the last.
  void exchange(const std::shared_ptr<PortClient>& client, const char* first, const char* last) {
    pipes.arrive(client);
    settle();
    pusher.push(first);
    settle();
    before_last = client->received.size();
    push_on_the_context(last);
  }

  asio::io_context context;
  testing::PortPipes pipes;  // after the context: what its port still holds goes first
  EventSenderSlot slot;
  Pusher pusher{slot};
  asio::cancellation_signal stop;
  bool ended = false;
  std::size_t before_last = 0;
};

// True when `got` is `all` with some of its items left out.
bool subsequence(const std::vector<std::string>& got, const std::vector<std::string>& all) {
  auto next = all.begin();
  for (const auto& event : got) {
    next = std::find(next, all.end(), event);
    if (next == all.end()) return false;
    ++next;
  }
  return true;
}

// A client that stays connected without a word until it leaves. Once it has been written to,
// it pushes `on_return_to_waiting` as the server goes back to waiting: from the server's own
// thread, after the server found nothing more to write and before its wait begins.
//
// It sends nothing: the server hands its thread back after every read of bytes, and on the
// strand that the events server runs on, that goes through asio's scheduling of the strand,
// which allocates where a failure is beyond the server's reach (the strand is left stopped, or,
// when it happens as a turn of the strand ends, the process ends).
std::shared_ptr<PortClient> events_client(EventSenderSlot& slot, const char* on_return_to_waiting) {
  auto client = std::make_shared<PortClient>(std::vector<std::uint8_t>{}, true);
  client->before = [&slot, on_return_to_waiting, written = false,
                    pushed = false](std::string_view operation) mutable {
    if (operation == "write") written = true;
    if (operation != "discard" || !written || std::exchange(pushed, true)) return;
    try {
      push_event(slot, on_return_to_waiting);
    } catch (const std::bad_alloc&) {
    }
  };
  return client;
}

// Every operation of the pipe instances completes at once, or every one goes through the port.
class EventsServerOutOfMemory : public ::testing::TestWithParam<bool> {
 protected:
  bool through_port() const { return GetParam(); }
};

TEST_P(EventsServerOutOfMemory, AnyAllocationOfAnExchangeMayFailAndTheNextClientGetsItsEvents) {
  using ::testing::ElementsAre;
  std::size_t n = 1;
  for (;; ++n) {
    const std::string where = "allocation " + std::to_string(n);
    Server server(through_port());
    auto failing = events_client(server.slot, "two");
    testing::fail_allocation(n);
    server.exchange(failing, "one", "three");
    if (!testing::disarm_allocation_failure()) {
      EXPECT_THAT(events_of(*failing, server.before_last), ElementsAre("one", "two")) << where;
      EXPECT_THAT(events_of(*failing), ElementsAre("one", "two", "three")) << where;
      EXPECT_FALSE(failing->disconnected) << where;
      break;
    }
    // Dropped part way, or served with an event lost where it was pushed; never a frame cut
    // short, never one twice or out of order.
    EXPECT_TRUE(subsequence(events_of(*failing), {"one", "two", "three"}))
        << where << ": " << ::testing::PrintToString(events_of(*failing));

    // A client still served is let go as soon as it leaves.
    if (!failing->disconnected) {
      server.pipes.leave(failing);
      server.settle();
      EXPECT_TRUE(failing->disconnected) << where << ": a client that left was kept";
    }
    auto next = events_client(server.slot, "five");
    server.exchange(next, "four", "six");
    EXPECT_THAT(events_of(*next, server.before_last), ElementsAre("four", "five")) << where;
    EXPECT_THAT(events_of(*next), ElementsAre("four", "five", "six")) << where;
    EXPECT_FALSE(server.ended) << where << ": the server ended";
    if (HasFailure()) break;
  }
  // A whole exchange allocates far more than this.
  EXPECT_GT(n, 20u);
}

INSTANTIATE_TEST_SUITE_P(Operations, EventsServerOutOfMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughThePort" : "AtOnce";
                         });

}  // namespace
}  // namespace kolva
