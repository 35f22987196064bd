/*
 * Serves the events pipe. events_loop holds the receiving end of an in-process queue and writes
 * each text pushed through push_event, framed, to whichever client is connected. Producers on any
 * thread reach the queue through the EVENT_SENDER slot, which events_loop fills once.
 * EventSender::send appends under a mutex and signals a one-slot asio channel that wakes the
 * receiving coroutine. When the receiver is destroyed it marks the queue gone and drops what is
 * pending, so later sends fail and are logged.
 */
#include "events.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <utility>

#include "logger.hpp"
#include "pipe_server.hpp"
#include "serialized_task.hpp"

namespace kolva {
namespace {

// Everything the events pipe logs.
constexpr std::string_view kLoopTarget = "kolva_helper_lib::events::windows_impl";
constexpr std::string_view kPushTarget = "kolva_helper_lib::events";
constexpr std::string_view kCreateFirstFailed = "create first events pipe instance: ";
constexpr char kAlreadyInitialised[] =
    "[events] events server already initialised; not starting a second one";
constexpr char kListening[] = "[events] listening on {}";
constexpr char kConnectError[] = "[events] connect error: {}; re-creating pipe";
constexpr char kCannotRecreate[] = "[events] cannot re-create events pipe: {}";
constexpr char kClientConnected[] = "[events] client connected";
constexpr char kCannotPreCreate[] = "[events] cannot pre-create next events pipe instance: {}";
constexpr char kDelivered[] = "[events] delivered event: {}";
constexpr char kWriteFailed[] = "[events] write event failed (client gone?): {}";
constexpr char kDisconnectError[] = "[events] disconnect error: {}";
constexpr char kCannotRecreateAfterClient[] = "[events] cannot re-create events pipe after client: {}";
constexpr char kLoopExited[] = "[events] server loop exited";
constexpr char kNoChannelYet[] = "[events] push_event: no events channel yet; event dropped";
constexpr char kReceiverGone[] = "[events] push_event: receiver gone; event dropped";

// Instances cycle: the first waits for a client, and on connect a spare is pre-created so the next
// client can connect while this one is served. When the client ends, its instance is disconnected
// and the spare becomes current. A failed connect replaces the instance, and failing to create any
// replacement ends the loop.
asio::awaitable<std::expected<void, std::string>> events_loop(PipeFactory make_instance,
                                                              EventSenderSlot& slot) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto channel = EventChannel::make(co_await asio::this_coro::executor);
  // A second loop finds the slot already set and returns success without serving; its own channel
  // is dropped.
  if (!slot.try_set(std::move(channel.sender))) {
    log_warn(kLoopTarget, kAlreadyInitialised);
    co_return std::expected<void, std::string>{};
  }
  // From here on the receiver lives exactly as long as this loop: when the loop ends, for
  // whatever reason, every later push_event finds it gone.
  EventReceiver receiver = std::move(channel.receiver);

  // Only the first instance is made with true; every later one passes false.
  auto first = make_instance(EVENTS_PIPE_NAME, true);
  if (!first) co_return std::unexpected(std::string(kCreateFirstFailed) + first.error());
  std::unique_ptr<PipeInstance> current = std::move(*first);
  log_info(kLoopTarget, kListening, EVENTS_PIPE_NAME);

  while (true) {
    auto connected = co_await current->connect();
    // Cancellation is checked before the connect result, so a cancelled wait ends the loop quietly
    // instead of being logged as a connect error.
    if (cancelled(state)) co_return std::expected<void, std::string>{};
    if (!connected) {
      log_warn(kLoopTarget, kConnectError, connected.error());
      auto fresh = make_instance(EVENTS_PIPE_NAME, false);
      if (!fresh) {
        log_error(kLoopTarget, kCannotRecreate, fresh.error());
        break;
      }
      current = std::move(*fresh);
      continue;
    }
    log_debug(kLoopTarget, kClientConnected);

    std::unique_ptr<PipeInstance> next;
    // Failing to pre-create only warns; after the client leaves, another instance is tried again
    // before the loop gives up.
    if (auto made = make_instance(EVENTS_PIPE_NAME, false)) {
      next = std::move(*made);
    } else {
      log_warn(kLoopTarget, kCannotPreCreate, made.error());
    }

    // Only events raised while this client is connected reach it.
    while (receiver.try_receive()) {
    }

    // The pipe is never read: a client that has left is noticed by the first write that fails.
    while (true) {
      auto text = co_await receiver.receive();
      // receive gives nothing only when the wake channel reports an error, and the loop then ends
      // without an error.
      if (!text) co_return std::expected<void, std::string>{};
      const auto frame = frame_message(*text);
      auto written = co_await current->write_all(frame);
      if (cancelled(state)) co_return std::expected<void, std::string>{};
      if (!written) {
        log_debug(kLoopTarget, kWriteFailed, written.error());
        break;
      }
      log_info(kLoopTarget, kDelivered, *text);
    }

    // A failed disconnect is only logged; the instance is replaced either way.
    if (auto disconnected = current->disconnect(); !disconnected)
      log_debug(kLoopTarget, kDisconnectError, disconnected.error());
    if (!next) {
      auto fresh = make_instance(EVENTS_PIPE_NAME, false);
      if (!fresh) {
        log_error(kLoopTarget, kCannotRecreateAfterClient, fresh.error());
        break;
      }
      next = std::move(*fresh);
    }
    current = std::move(next);
  }
  log_info(kLoopTarget, kLoopExited);
  current.reset();
  co_return std::expected<void, std::string>{};
}

}  // namespace

namespace detail {

// Wakes the receiver when a text arrives. One pending wake is enough: the receiver looks at the
// whole queue each time it wakes.
struct EventWake {
  // Capacity one: at most one wake waits, and further sends find it full and leave it.
  explicit EventWake(const asio::any_io_executor& executor) : channel(executor, 1) {}
  // The flag carries nothing; a channel of bare error codes does not build with this asio.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

struct EventQueue {
  std::mutex mutex;
  std::deque<std::string> texts;
  // Set once, by the receiver's destructor; from then on every send fails.
  bool receiver_gone = false;
  // Set by the receiver's constructor and cleared under the mutex by its destructor, so send
  // dereferences it only while receiver_gone is false.
  EventWake* wake = nullptr;  // the living receiver's
};

}  // namespace detail

std::expected<void, std::string> EventSender::send(std::string text) const {
  std::lock_guard lock(queue_->mutex);
  // The text is handed back in the error; push_event only logs the failure.
  if (queue_->receiver_gone) return std::unexpected(std::move(text));
  queue_->texts.push_back(std::move(text));
  // Never blocks: a wake already pending covers this text too.
  queue_->wake->channel.try_send(asio::error_code{}, true);
  return {};
}

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueue> queue, const asio::any_io_executor& executor)
    : queue_(std::move(queue)), wake_(std::make_unique<detail::EventWake>(executor)) {
  // The wake lives on the heap, so its address, and this pointer, stay valid when the receiver is
  // moved.
  queue_->wake = wake_.get();
}

EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;

EventReceiver::~EventReceiver() {
  // A moved-from receiver has no queue and leaves the shared state alone.
  if (!queue_) return;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->wake = nullptr;
    // The dropped texts are freed after the lock is released, so their destruction does not hold
    // the mutex.
    dropped.swap(queue_->texts);
  }
}

std::optional<std::string> EventReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->texts.empty()) return std::nullopt;
  std::string text = std::move(queue_->texts.front());
  queue_->texts.pop_front();
  return text;
}

asio::awaitable<std::optional<std::string>> EventReceiver::receive() {
  while (true) {
    // The queue is checked before each wait, because one wake may stand for several texts. A wake
    // left over from texts already taken just leads to another check and another wait.
    if (auto text = try_receive()) co_return text;
    auto [error, unused] =
        co_await wake_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
  }
}

EventChannel EventChannel::make(const asio::any_io_executor& executor) {
  auto queue = std::make_shared<detail::EventQueue>();
  return EventChannel{EventSender(queue), EventReceiver(queue, executor)};
}

EventSenderSlot::~EventSenderSlot() {
  // The slot owns the sender it accepted and frees it with itself.
  delete sender_.load(std::memory_order_acquire);
}

bool EventSenderSlot::try_set(EventSender sender) {
  auto owned = std::make_unique<const EventSender>(std::move(sender));
  const EventSender* empty = nullptr;
  // The exchange succeeds only while the slot is still null, so one try_set wins even under a
  // race; a loser's sender is freed by owned.
  if (!sender_.compare_exchange_strong(empty, owned.get(), std::memory_order_acq_rel)) return false;
  owned.release();
  return true;
}

// Allocated and never deleted, so the slot is never destroyed and stays usable during static
// destruction.
EventSenderSlot& EVENT_SENDER = *new EventSenderSlot();

void push_event(const EventSenderSlot& slot, std::string event_text) {
  // Null until an events loop has set the slot; the event is then dropped with a warning.
  const EventSender* sender = slot.get();
  if (sender == nullptr) {
    log_warn(kPushTarget, kNoChannelYet);
    return;
  }
  if (!sender->send(std::move(event_text))) log_warn(kPushTarget, kReceiverGone);
}

void push_event(std::string event_text) {
  push_event(EVENT_SENDER, std::move(event_text));
}

std::string xray_exited_event(std::int32_t code, std::uint32_t pid) {
  // The object keeps its members in key order: "code", "event", "pid".
  nlohmann::json event;
  event["event"] = "xray-exited";
  event["code"] = code;
  event["pid"] = pid;
  // The dump is compact, e.g. {"code":1,"event":"xray-exited","pid":42}.
  return event.dump();
}

asio::awaitable<std::expected<void, std::string>> serve_events_pipe(PipeFactory make_instance,
                                                                    EventSenderSlot& slot) {
  try {
    co_return co_await run_serialized(events_loop(std::move(make_instance), slot));
  } catch (const std::exception& e) {
    // A cancelled server may end this way; its outcome is then not looked at.
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kolva
