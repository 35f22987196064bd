// The events pipe: notices that the service sends to its client unasked. Any thread hands an
// event text to push_event; the events server writes each one, framed, to the connected client.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/pipe_io.hpp"

namespace kolva {

inline constexpr std::string_view EVENTS_PIPE_NAME = R"(\\.\pipe\kolva-helper-events)";

namespace detail {
struct EventQueue;
}  // namespace detail

// The sending half of the events channel. Sending never blocks and never waits for the
// receiver; texts leave in the order in which their sends took effect.
class EventSender {
 public:
  // Queues the text, and interrupts the pipe that the receiver is attached to; when the receiver
  // is gone, hands the text back.
  std::expected<void, std::string> send(std::string text) const;

 private:
  friend struct EventChannel;
  explicit EventSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::EventQueue> queue_;
};

// The receiving half: one per channel. Destroying it drops what is queued, and every later send
// finds it gone.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) = delete;
  ~EventReceiver();

  // While it lives, every text sent interrupts the pipe it was made for.
  class Attachment {
   public:
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment();

   private:
    friend class EventReceiver;
    explicit Attachment(detail::EventQueue& queue) : queue_(queue) {}
    detail::EventQueue& queue_;
  };

  // Drops what is queued, and from now until the attachment goes, interrupts `pipe`
  // (PipeInstance::interrupt) with every text sent, so that the server that waits there for its
  // client wakes to write it. One pipe at a time.
  [[nodiscard]] Attachment attach(PipeInstance& pipe);

  // The next queued text; nothing when the queue is empty.
  std::optional<std::string> try_receive();

 private:
  friend struct EventChannel;
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::EventQueue> queue_;
};

// A first-in, first-out queue of event texts without a capacity limit, with any number of
// senders (copies of `sender`) and one receiver.
struct EventChannel {
  static EventChannel make();
  EventSender sender;
  EventReceiver receiver;
};

// A slot that is set at most once, to the sender of the running events server, and never
// emptied or replaced while it lives. Reading it takes no lock.
class EventSenderSlot {
 public:
  EventSenderSlot() = default;
  EventSenderSlot(const EventSenderSlot&) = delete;
  EventSenderSlot& operator=(const EventSenderSlot&) = delete;
  ~EventSenderSlot();

  // False, and `sender` is dropped, when the slot is set already.
  bool try_set(EventSender sender);
  const EventSender* get() const noexcept { return sender_.load(std::memory_order_acquire); }

 private:
  std::atomic<const EventSender*> sender_{nullptr};
};

// The process's slot: set by the events server when it starts. Never destroyed, so that a
// watcher thread that pushes an event while the process exits still finds it.
extern EventSenderSlot& EVENT_SENDER;

// Queues one event text for the events pipe, or drops it with a warning when no events server
// has started yet or its receiver is gone. Returns at once; callable from any thread.
void push_event(std::string event_text);
void push_event(const EventSenderSlot& slot, std::string event_text);

// {"code":<code>,"event":"xray-exited","pid":<pid>}
std::string xray_exited_event(std::int32_t code, std::uint32_t pid);

// The server loop of the events pipe over any kind of pipe instance, publishing its sender in
// `slot`. Ends with an error only when its first instance cannot be made.
asio::awaitable<std::expected<void, std::string>> serve_events_pipe(PipeFactory make_instance,
                                                                    EventSenderSlot& slot);

#ifdef _WIN32
// The events server on "\\.\pipe\kolva-helper-events", publishing its sender in EVENT_SENDER.
asio::awaitable<std::expected<void, std::string>> run_events_server();
#endif

}  // namespace kolva
