#include "ipc/port_await.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "ipc/fake_port.hpp"

namespace kolva {

void PrintTo(const IoOutcome& outcome, std::ostream* os) {
  *os << "{error " << outcome.error << ", " << outcome.bytes << " bytes}";
}

namespace {

using testing::FakePort;

// One coroutine that awaits one operation on a fake port, cancellable through `cancel`.
struct Awaiting {
  asio::io_context context;
  FakePort port;  // after the context: what it still holds goes first
  asio::cancellation_signal cancel;
  int starts = 0;
  std::optional<IoOutcome> outcome;
  bool ended = false;

  // `start` is what the system does when the operation starts. Once the outcome is back, the
  // coroutine cancels itself: a canceller left behind in its slot would now reach an operation
  // that is gone.
  void spawn(bool skips_port_on_success, std::function<IoStart(FakePort::Record&)> start) {
    asio::co_spawn(context, body(skips_port_on_success, std::move(start)),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr) { ended = true; }));
  }
  asio::awaitable<void> body(bool skips_port_on_success, std::function<IoStart(FakePort::Record&)> start) {
    auto operation =
        testing::fake_operation(port, this, skips_port_on_success, [&](FakePort::Record& record) {
          ++starts;
          return start(record);
        });
    outcome = co_await await_port_operation(operation);
    cancel.emit(asio::cancellation_type::terminal);
  }

  // Runs what is ready and what the port reports.
  void settle() {
    do {
      context.restart();
      context.poll();
    } while (port.deliver());
  }
};

IoStart pending(FakePort::Record&) {
  return IoStart{false, kErrorIoPending, 0};
}

TEST(AwaitPortOperation, WhatFinishesAtOnceReturnsWithoutThePortAndTheRestComesFromIt) {
  struct Case {
    std::string label;
    bool skips_port_on_success;
    std::function<IoStart(FakePort::Record&)> start;
    std::function<void(FakePort::Record&)> later;  // what the system does while it waits, if anything
    IoOutcome expected;
    int handed_to_port;
  };
  const Case cases[] = {
      {"completes at once",
       true,
       [](FakePort::Record&) {
         return IoStart{true, 0, 5};
       },
       nullptr,
       {0, 5},
       0},
      {"fails at once",
       true,
       [](FakePort::Record&) {
         return IoStart{false, testing::kErrorBrokenPipe, 0};
       },
       nullptr,
       {testing::kErrorBrokenPipe, 0},
       0},
      {"completes at once but the handle does not skip the port",
       false,
       [](FakePort::Record& record) {
         FakePort::report(record, {0, 5});
         return IoStart{true, 0, 5};
       },
       nullptr,
       {0, 5},
       1},
      {"completes later",
       true,
       pending,
       [](FakePort::Record& record) {
         FakePort::report(record, {0, 7});
       },
       {0, 7},
       1},
      {"fails later",
       true,
       pending,
       [](FakePort::Record& record) {
         FakePort::report(record, {testing::kErrorBrokenPipe, 0});
       },
       {testing::kErrorBrokenPipe, 0},
       1},
  };
  for (const auto& c : cases) {
    Awaiting awaiting;
    awaiting.spawn(c.skips_port_on_success, c.start);
    awaiting.context.poll();
    EXPECT_EQ(awaiting.starts, 1) << c.label;
    if (c.handed_to_port == 0) {
      EXPECT_EQ(awaiting.outcome, c.expected) << c.label;
    } else if (c.later) {
      EXPECT_FALSE(awaiting.outcome) << c.label << ": resumed before the port reported";
      c.later(*awaiting.port.find([](const FakePort::Record&) { return true; }));
    }
    awaiting.settle();
    EXPECT_EQ(awaiting.outcome, c.expected) << c.label;
    EXPECT_EQ(awaiting.port.handed(), c.handed_to_port) << c.label;
    EXPECT_EQ(awaiting.port.held(), 0) << c.label;
    EXPECT_TRUE(awaiting.ended) << c.label;
  }
}

TEST(AwaitPortOperation, CancellingTheCoroutineCancelsTheOperationItWaitsFor) {
  Awaiting awaiting;
  awaiting.spawn(true, pending);
  awaiting.settle();
  EXPECT_FALSE(awaiting.outcome);
  EXPECT_EQ(awaiting.port.held(), 1);

  awaiting.cancel.emit(asio::cancellation_type::terminal);
  awaiting.settle();
  EXPECT_EQ(awaiting.outcome, (IoOutcome{kErrorOperationAborted, 0}));
  EXPECT_EQ(awaiting.port.held(), 0);
  EXPECT_TRUE(awaiting.ended);
}

// A coroutine that does not throw when cancelled reaches the operation cancelled already: the
// operation must not start, since nothing would ever cancel it.
TEST(AwaitPortOperation, ACoroutineCancelledAlreadyStartsNothing) {
  Awaiting awaiting;
  asio::co_spawn(
      awaiting.context,
      [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        asio::steady_timer gate(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto operation =
            testing::fake_operation(awaiting.port, &awaiting, true, [&](FakePort::Record& record) {
              ++awaiting.starts;
              return pending(record);
            });
        awaiting.outcome = co_await await_port_operation(operation);
      },
      asio::bind_cancellation_slot(awaiting.cancel.slot(),
                                   [&](std::exception_ptr) { awaiting.ended = true; }));
  awaiting.settle();
  awaiting.cancel.emit(asio::cancellation_type::terminal);
  awaiting.settle();
  EXPECT_EQ(awaiting.starts, 0);
  EXPECT_EQ(awaiting.outcome, (IoOutcome{kErrorOperationAborted, 0}));
  EXPECT_TRUE(awaiting.ended);
}

}  // namespace
}  // namespace kolva
