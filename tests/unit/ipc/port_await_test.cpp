#include "ipc/port_await.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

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
  Interruption* interruption = nullptr;  // when set, the operation is an interruptible one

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
    if (interruption != nullptr) {
      InterruptibleOperation interruptible(*interruption, operation);
      outcome = co_await await_port_operation(interruptible);
    } else {
      outcome = co_await await_port_operation(operation);
    }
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

// A request ends the interruptible operation that waits now; one that comes before the start
// ends the operation at once, without starting it; one that finds nothing to end is kept for the
// next operation. Whatever ended it, the request stays until taken.
TEST(InterruptibleOperation, ARequestEndsTheOperationThatWaitsOrElseTheNextOneAtOnce) {
  enum class Request { none, before_the_start, while_it_waits, once_it_has_ended };
  struct Case {
    std::string label;
    Request request;
    std::function<IoStart(FakePort::Record&)> start;
    IoOutcome expected;
    int starts;
  };
  const auto at_once = [](FakePort::Record&) { return IoStart{true, 0, 5}; };
  const Case cases[] = {
      {"requested before the start", Request::before_the_start, pending, {kErrorOperationAborted, 0}, 0},
      {"requested while it waits", Request::while_it_waits, pending, {kErrorOperationAborted, 0}, 1},
      {"requested once it has ended", Request::once_it_has_ended, at_once, {0, 5}, 1},
      {"not requested", Request::none, at_once, {0, 5}, 1},
  };
  for (const auto& c : cases) {
    Interruption interruption;
    Awaiting awaiting;
    awaiting.interruption = &interruption;
    if (c.request == Request::before_the_start) interruption.request();
    awaiting.spawn(true, c.start);
    awaiting.settle();
    if (c.request == Request::while_it_waits) {
      EXPECT_FALSE(awaiting.outcome) << c.label;
      interruption.request();
    } else if (c.request == Request::once_it_has_ended) {
      interruption.request();
    }
    awaiting.settle();
    EXPECT_EQ(awaiting.outcome, c.expected) << c.label;
    EXPECT_EQ(awaiting.starts, c.starts) << c.label;
    EXPECT_EQ(awaiting.port.held(), 0) << c.label;
    EXPECT_TRUE(awaiting.ended) << c.label;
    EXPECT_EQ(interruption.take(), c.request != Request::none) << c.label;
    EXPECT_FALSE(interruption.take()) << c.label << ": taken twice";
  }
}

// The operation that an interruptible one leaves behind (a write after the read that watched
// the client) is never cancelled by a request, not even by one for the record that went with the
// interruptible operation.
TEST(InterruptibleOperation, ARequestNeverReachesAnOperationAfterTheInterruptibleOneEnded) {
  Interruption interruption;
  Awaiting awaiting;
  std::optional<IoOutcome> second;
  asio::co_spawn(
      awaiting.context,
      [&]() -> asio::awaitable<void> {
        auto watched = testing::fake_operation(awaiting.port, &awaiting, true, pending);
        {
          InterruptibleOperation interruptible(interruption, watched);
          awaiting.outcome = co_await await_port_operation(interruptible);
        }
        auto plain = testing::fake_operation(awaiting.port, &awaiting, true, pending);
        second = co_await await_port_operation(plain);
      },
      [&](std::exception_ptr) { awaiting.ended = true; });
  awaiting.settle();
  FakePort::report(*awaiting.port.find([](const FakePort::Record&) { return true; }), {0, 1});
  awaiting.settle();
  ASSERT_EQ(awaiting.outcome, (IoOutcome{0, 1}));
  ASSERT_EQ(awaiting.port.held(), 1);

  interruption.request();
  awaiting.settle();
  EXPECT_FALSE(second);
  FakePort::report(*awaiting.port.find([](const FakePort::Record&) { return true; }), {0, 3});
  awaiting.settle();
  EXPECT_EQ(second, (IoOutcome{0, 3}));
  EXPECT_TRUE(awaiting.ended);
  EXPECT_TRUE(interruption.take());
}

// A request from another thread that comes while the operation is being started is not lost
// between the look at the request and the start: it waits for the start, and then cancels.
TEST(InterruptibleOperation, ARequestThatComesWhileTheOperationStartsEndsIt) {
  Interruption interruption;
  Awaiting awaiting;
  awaiting.interruption = &interruption;
  std::thread requester;
  awaiting.spawn(true, [&](FakePort::Record& record) {
    requester = std::thread([&] { interruption.request(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pending(record);
  });
  awaiting.context.poll();
  requester.join();
  awaiting.settle();
  EXPECT_EQ(awaiting.outcome, (IoOutcome{kErrorOperationAborted, 0}));
  EXPECT_EQ(awaiting.port.held(), 0);
  EXPECT_TRUE(interruption.take());
}

}  // namespace
}  // namespace kolva
