#include "ipc/events.hpp"

#include <asio/this_coro.hpp>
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
//
// The server waits on one thing at a time: an event sent meanwhile interrupts the read, which
// the server starts again once the queue is written. So it awaits nothing but the pipe's own
// operations, which allocate before they start: running out of memory while a client is served
// throws here, in the coroutine, and costs that client alone.
asio::awaitable<void> deliver_events(PipeInstance& pipe, EventReceiver& receiver) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const EventReceiver::Attachment attachment = receiver.attach(pipe);
  while (true) {
    while (auto text = receiver.try_receive()) {
      const auto frame = frame_message(*text);
      auto written = co_await pipe.write_all(frame);
      if (cancelled(state)) co_return;
      if (!written) {
        log_debug(kLoopTarget, kWriteFailed, written.error());
        co_return;
      }
      log_info(kLoopTarget, kDelivered, *text);
    }
    // An event sent after the queue was found empty ends this wait at once.
    const Discarded discarded = co_await pipe.discard_until_closed();
    if (cancelled(state)) co_return;
    if (!discarded.interrupted) {
      log_debug(kLoopTarget, kWriteFailed, discarded.reason);
      co_return;
    }
  }
}

asio::awaitable<std::expected<void, std::string>> events_loop(PipeFactory make_instance,
                                                              EventSenderSlot& slot) {
  auto channel = EventChannel::make();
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

struct EventQueue {
  std::mutex mutex;
  std::deque<std::string> texts;
  bool receiver_gone = false;
  PipeInstance* attached = nullptr;  // the pipe that a text interrupts
};

}  // namespace detail

std::expected<void, std::string> EventSender::send(std::string text) const {
  std::lock_guard lock(queue_->mutex);
  if (queue_->receiver_gone) return std::unexpected(std::move(text));
  queue_->texts.push_back(std::move(text));
  // Under the lock, so that the pipe is still attached, and so still alive, when interrupted.
  if (queue_->attached != nullptr) queue_->attached->interrupt();
  return {};
}

EventReceiver::~EventReceiver() {
  if (!queue_) return;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->attached = nullptr;
    dropped.swap(queue_->texts);
  }
}

EventReceiver::Attachment EventReceiver::attach(PipeInstance& pipe) {
  std::deque<std::string> dropped;
  std::lock_guard lock(queue_->mutex);
  dropped.swap(queue_->texts);
  queue_->attached = &pipe;
  return Attachment(*queue_);
}

EventReceiver::Attachment::~Attachment() {
  std::lock_guard lock(queue_.mutex);
  queue_.attached = nullptr;
}

std::optional<std::string> EventReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->texts.empty()) return std::nullopt;
  std::string text = std::move(queue_->texts.front());
  queue_->texts.pop_front();
  return text;
}

EventChannel EventChannel::make() {
  auto queue = std::make_shared<detail::EventQueue>();
  return EventChannel{EventSender(queue), EventReceiver(queue)};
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
