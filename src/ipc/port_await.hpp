// Awaiting an overlapped operation of the system, which finishes at once or later through the
// I/O completion port, without allocating where running out of memory would end the process.
//
// asio runs the initiation of an awaited operation inside a noexcept await_suspend: whatever
// throws there calls std::terminate. And once the system has started an operation, a throw that
// unwinds the awaiting coroutine frees the buffer that the system may still fill. So everything
// that allocates is done before the operation starts; from the start until the coroutine is
// suspended nothing runs that can throw. The Windows pipe instance supplies the operations
// (OVERLAPPED, ReadFile and the like, CancelIoEx); native tests supply fakes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace kolva {

// The system's codes that the awaiting itself looks at, declared here so that it can be checked
// without the platform's headers; the Windows part checks them against the SDK's own values.
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

// The outcome of one operation: the system's error code (0 for success) and the bytes it moved.
struct IoOutcome {
  std::uint32_t error = 0;
  std::size_t bytes = 0;
  bool operator==(const IoOutcome&) const = default;
};

// What the call that starts an operation returned: success with the bytes moved, or the error
// it left (kErrorIoPending: the operation goes on, and the port reports its outcome).
struct IoStart {
  bool done = false;
  std::uint32_t error = 0;
  std::size_t bytes = 0;
};

// Where a suspended coroutine waits for the outcome of its operation. Made, with the awaitable
// that suspends the coroutine here, before the operation starts: awaiting that awaitable then
// allocates nothing, and neither does parking the coroutine or resuming it.
class PendingIo {
 public:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void(IoOutcome)>::handler_type;

  PendingIo() = default;
  PendingIo(const PendingIo&) = delete;
  PendingIo& operator=(const PendingIo&) = delete;

  // The awaitable that parks the awaiting coroutine here until finish(). Its frame is allocated
  // now; it runs only when awaited. It refers to this object, which must outlive the await.
  asio::awaitable<IoOutcome> resumption() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(IoOutcome)>(
        [this](Handler handler) noexcept { park(std::move(handler)); }, asio::use_awaitable);
  }

  // Resumes the parked coroutine with `outcome`; called once, on the coroutine's executor.
  //
  // The servers run their coroutines on an executor that runs one handler at a time (the
  // service thread's own context, a strand on the workers), and the outcome is delivered on that
  // same executor, so it cannot arrive before the coroutine is parked: the start and the
  // parking happen in one handler. Should it come first all the same, from another thread, it
  // waits for the parking, which nothing can prevent any more; resuming the coroutine from the
  // parking itself is not safe with asio, and resuming it later would need an allocation there.
  void finish(IoOutcome outcome) {
    parked_.wait(false, std::memory_order_acquire);
    Handler handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)(outcome);
  }

 private:
  // The initiation: runs inside asio's noexcept await_suspend, so it only moves the handler.
  void park(Handler handler) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<Handler>);
    handler_.emplace(std::move(handler));
    parked_.store(true, std::memory_order_release);
    parked_.notify_one();
  }

  std::optional<Handler> handler_;
  std::atomic<bool> parked_{false};
};

// Starts one operation and awaits its outcome. What finishes at once (the call succeeded and the
// handle skips the completion port on success, or the call failed without starting anything) is
// returned without suspending. An operation that goes on resumes the coroutine from the port,
// and cancelling the coroutine cancels it.
//
// `operation` outlives the await and provides:
//   template <typename OnPort> void prepare(const asio::any_io_executor& executor, OnPort on_port);
//     makes the record that the port completes: on_port(IoOutcome) is called once, on `executor`,
//     when the port reports the outcome. May allocate and throw; starts nothing.
//   IoStart start() noexcept;           starts the operation
//   bool skips_port_on_success() const; a call that succeeded queues nothing on the port
//   void forget() noexcept;             the port reports nothing: drops the record
//   void hand_to_port() noexcept;       the port owns the record from now on
//   canceller() noexcept;               a small copyable function object that asks the system to
//                                       cancel the started operation (an outcome then follows)
template <typename Operation>
asio::awaitable<IoOutcome> await_port_operation(Operation& operation) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;

  auto owned = std::make_unique<PendingIo>();
  PendingIo& pending = *owned;
  auto resumption = pending.resumption();
  // The record owns the parked coroutine: a runtime dropped while the operation waits destroys
  // both.
  operation.prepare(executor, [owned = std::move(owned)](IoOutcome outcome) { owned->finish(outcome); });
  // The coroutine's slot is the one that asio's handler would offer the initiation.
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancel = operation.canceller()](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) cancel();
    });
  }

  // A coroutine cancelled already starts nothing: its cancellation has come and gone, so no
  // canceller would ever run, and the await below would throw with the operation started.
  // Cancellation is delivered on this executor, so what holds here holds there.
  if (state.cancelled() != asio::cancellation_type::none) {
    if (slot.is_connected()) slot.clear();
    operation.forget();
    co_return IoOutcome{kErrorOperationAborted, 0};
  }

  const IoStart started = operation.start();
  if ((started.done && operation.skips_port_on_success()) ||
      (!started.done && started.error != kErrorIoPending)) {
    operation.forget();
    if (slot.is_connected()) slot.clear();
    co_return started.done ? IoOutcome{0, started.bytes} : IoOutcome{started.error, 0};
  }
  operation.hand_to_port();
  // asio's handler clears the slot when it resumes the coroutine.
  co_return co_await std::move(resumption);
}

// Ends, from any thread, the operation that a coroutine awaits now, or else the next one it
// starts: how a pipe's wait for its client is cut short when an event is queued for it. A request
// stays until the coroutine takes it, so none is lost between the coroutine's last look at what
// it waits for and the start of its operation: an operation that would start after a request
// ends at once instead, without starting.
//
// Only the operation that InterruptibleOperation wraps is ended, never another operation on the
// same handle (a write that is under way), since the system cancels an operation by the address
// of its record, and a record freed may come back at that address for the next operation.
class Interruption {
 public:
  Interruption() = default;
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // Callable from any thread. Waits at most for the awaiting thread to finish the system call
  // that starts its operation.
  void request() noexcept {
    const Hold hold(busy_);
    requested_ = true;
    if (cancel_ != nullptr) cancel_(target_);
  }

  // True when a request came since the last take, which this clears; the awaiting coroutine
  // takes it once its operation has ended.
  bool take() noexcept {
    const Hold hold(busy_);
    return std::exchange(requested_, false);
  }

 private:
  template <typename Operation>
  friend class InterruptibleOperation;

  // Held only across one system call that does not wait, so a spin is enough, and unlike a
  // mutex it can neither fail nor allocate inside an operation's start.
  class Hold {
   public:
    explicit Hold(std::atomic_flag& flag) noexcept : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    }
    ~Hold() { flag_.clear(std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  std::atomic_flag busy_;
  bool requested_ = false;
  // The started operation that a request cancels, while there is one.
  void (*cancel_)(void*) = nullptr;
  void* target_ = nullptr;
};

// `operation` (as await_port_operation takes it) made interruptible: a request of `interruption`
// cancels it once started, and a request made before its start fails it at once with
// kErrorOperationAborted, without starting it. Lives, as `operation` does, until the await ends.
template <typename Operation>
class InterruptibleOperation {
 public:
  InterruptibleOperation(Interruption& interruption, Operation& operation)
      : interruption_(interruption), operation_(operation) {}
  // Withdrawn before the coroutine starts anything else. The system may have freed the record
  // already, as it reports the outcome; a request that cancels by its address meanwhile finds
  // nothing, since no other operation on the handle can have taken the address yet.
  ~InterruptibleOperation() {
    const Interruption::Hold hold(interruption_.busy_);
    if (interruption_.target_ == this) {
      interruption_.cancel_ = nullptr;
      interruption_.target_ = nullptr;
    }
  }
  InterruptibleOperation(const InterruptibleOperation&) = delete;
  InterruptibleOperation& operator=(const InterruptibleOperation&) = delete;

  template <typename OnPort>
  void prepare(const asio::any_io_executor& executor, OnPort on_port) {
    operation_.prepare(executor, std::move(on_port));
    canceller_.emplace(operation_.canceller());
  }

  IoStart start() noexcept {
    const Interruption::Hold hold(interruption_.busy_);
    if (interruption_.requested_) return IoStart{false, kErrorOperationAborted, 0};
    const IoStart started = operation_.start();
    if (!started.done && started.error == kErrorIoPending) {
      interruption_.cancel_ = &cancel;
      interruption_.target_ = this;
    }
    return started;
  }
  bool skips_port_on_success() const { return operation_.skips_port_on_success(); }
  void forget() noexcept { operation_.forget(); }
  void hand_to_port() noexcept { operation_.hand_to_port(); }
  auto canceller() noexcept { return operation_.canceller(); }

 private:
  static void cancel(void* self) noexcept { (*static_cast<InterruptibleOperation*>(self)->canceller_)(); }

  Interruption& interruption_;
  Operation& operation_;
  std::optional<decltype(std::declval<Operation&>().canceller())> canceller_;
};

// Hands the thread back once: what is already queued on the executor runs before the coroutine
// goes on. The handler that resumes it is queued before the coroutine is suspended, so running
// out of memory throws here, in the coroutine.
inline asio::awaitable<void> yield_turn() {
  const auto executor = co_await asio::this_coro::executor;
  auto owned = std::make_unique<PendingIo>();
  auto resumption = owned->resumption();
  asio::post(executor, [owned = std::move(owned)] { owned->finish({}); });
  co_await std::move(resumption);
}

}  // namespace kolva
