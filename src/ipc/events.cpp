#include "ipc/events.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "ipc/pipe_loop.hpp"
#include "ipc/serialized_task.hpp"

namespace kolva {
namespace {

// Everything the events pipe logs.
constexpr std::string_view kLoopTarget = EVENTS_WINDOWS_LOG_TARGET;
constexpr std::string_view kPushTarget = EVENTS_LOG_TARGET;
constexpr char kAlreadyInitialised[] =
    "[events] events server already initialised; not starting a second one";
constexpr PipeLoopTexts kLoopTexts{
    .pipe_name = EVENTS_PIPE_NAME,
    .target = kLoopTarget,
    .create_first_failed = "create first events pipe instance: ",
    .listening = "[events] listening on {}",
    .connect_error = "[events] connect error: {}; re-creating pipe",
    .cannot_recreate = "[events] cannot re-create events pipe: {}",
    .client_connected = "[events] client connected",
    .cannot_pre_create = "[events] cannot pre-create next events pipe instance: {}",
    .disconnect_error = "[events] disconnect error: {}",
    .cannot_recreate_after_client = "[events] cannot re-create events pipe after client: {}",
    .loop_exited = "[events] server loop exited",
    .client_failed = "[events] serving client failed: {}",
};
constexpr char kDelivered[] = "[events] delivered event: {}";
constexpr char kWriteFailed[] = "[events] write event failed (client gone?): {}";
constexpr char kNoChannelYet[] = "[events] push_event: no events channel yet; event dropped";
constexpr char kReceiverGone[] = "[events] push_event: receiver gone; event dropped";

// One client: only events raised while it is connected reach it. Whatever it sends is read and
// thrown away, and that read, kept pending while no event is due, fails as soon as the client
// leaves: a client that has gone is let go at once instead of holding its instance (and with it
// the pipe name's free instances) and swallowing the next event.
asio::awaitable<void> deliver_events(PipeInstance& pipe, EventReceiver& receiver) {
  using namespace asio::experimental::awaitable_operators;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  while (receiver.try_receive()) {
  }
  while (true) {
    // Whichever ends first, the other is cancelled and has ended when this returns.
    auto next = co_await (receiver.receive() || pipe.discard_until_closed());
    if (cancelled(state)) co_return;
    if (next.index() == 1) {
      log_debug(kLoopTarget, kWriteFailed, std::get<1>(next));
      co_return;
    }
    auto& text = std::get<0>(next);
    if (!text) co_return;
    const auto frame = frame_message(*text);
    auto written = co_await pipe.write_all(frame);
    if (cancelled(state)) co_return;
    if (!written) {
      log_debug(kLoopTarget, kWriteFailed, written.error());
      co_return;
    }
    log_info(kLoopTarget, kDelivered, *text);
  }
}

asio::awaitable<std::expected<void, std::string>> events_loop(PipeFactory make_instance,
                                                              EventSenderSlot& slot) {
  const auto executor = co_await asio::this_coro::executor;
  auto channel = EventChannel::make(executor);
  if (!slot.try_set(std::move(channel.sender))) {
    log_warn(kLoopTarget, kAlreadyInitialised);
    co_return std::expected<void, std::string>{};
  }
  // From here on the receiver lives exactly as long as this loop: when the loop ends, for
  // whatever reason, every later push_event finds it gone.
  EventReceiver receiver = std::move(channel.receiver);

  co_return co_await serve_pipe_instances(make_instance, kLoopTexts,
                                          [&](PipeInstance& pipe) { return deliver_events(pipe, receiver); });
}

}  // namespace

namespace detail {

// Wakes the receiver when a text arrives. One pending wake is enough: the receiver looks at the
// whole queue each time it wakes.
struct EventWake {
  explicit EventWake(const asio::any_io_executor& executor) : channel(executor, 1) {}
  // The flag carries nothing; a channel of bare error codes does not build with this asio.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

struct EventQueue {
  std::mutex mutex;
  std::deque<std::string> texts;
  bool receiver_gone = false;
  EventWake* wake = nullptr;  // the living receiver's
};

}  // namespace detail

std::expected<void, std::string> EventSender::send(std::string text) const {
  std::lock_guard lock(queue_->mutex);
  if (queue_->receiver_gone) return std::unexpected(std::move(text));
  queue_->texts.push_back(std::move(text));
  // Never blocks: a wake already pending covers this text too.
  queue_->wake->channel.try_send(asio::error_code{}, true);
  return {};
}

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueue> queue, const asio::any_io_executor& executor)
    : queue_(std::move(queue)), wake_(std::make_unique<detail::EventWake>(executor)) {
  queue_->wake = wake_.get();
}

EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;

EventReceiver::~EventReceiver() {
  if (!queue_) return;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->wake = nullptr;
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
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  while (true) {
    if (auto text = try_receive()) co_return text;
    // A wake left over from a text already taken may have resumed a wait that was being
    // cancelled; waiting again would throw.
    if (cancelled(state)) co_return std::nullopt;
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
  delete sender_.load(std::memory_order_acquire);
}

bool EventSenderSlot::try_set(EventSender sender) {
  auto owned = std::make_unique<const EventSender>(std::move(sender));
  const EventSender* empty = nullptr;
  if (!sender_.compare_exchange_strong(empty, owned.get(), std::memory_order_acq_rel)) return false;
  owned.release();
  return true;
}

EventSenderSlot& EVENT_SENDER = *new EventSenderSlot();

void push_event(const EventSenderSlot& slot, std::string event_text) {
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
