// A completion port in memory and the operations that await_port_operation (ipc/port_await.hpp)
// starts on it, for driving that awaiting without the system.
//
// An operation's start is a function of the test's: it says what the system call returned and,
// for an operation that goes on, when the port reports it (at once, or once the test makes it
// due). The port keeps the records handed to it and reports the due ones, in order, when the
// test calls deliver(), on the test's thread, which is the one that runs the io_context. A read
// that completes through the port gets its bytes only then, as the system fills a buffer late:
// a buffer freed meanwhile is a fault that AddressSanitizer reports.
#pragma once

#include <asio/any_io_executor.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "ipc/port_await.hpp"

namespace kolva::testing {

// What a read of a client that has closed its end fails with.
inline constexpr std::uint32_t kErrorBrokenPipe = 109;

class FakePort {
 public:
  // What an operation leaves with the port: the completion to call, and how the system will
  // finish it.
  struct Record {
    virtual ~Record() = default;
    virtual void complete(IoOutcome outcome) = 0;

    const void* owner = nullptr;  // the instance it runs on, for cancel_all
    bool due = false;             // reported at the next deliver()
    IoOutcome outcome;
    std::span<const std::uint8_t> lands;  // copied into `into` when reported
    std::span<std::uint8_t> into;
    void* waits_for = nullptr;  // the test's own mark of what the operation waits for
    Record* next = nullptr;
  };

  FakePort() = default;
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;
  // What was never reported goes with the port, as with a runtime that is dropped.
  ~FakePort() {
    while (head_ != nullptr)
      delete std::exchange(head_, head_->next);
  }

  // The system finishes `record` with `outcome`; the port reports it at the next deliver().
  static void report(Record& record, IoOutcome outcome) noexcept {
    record.due = true;
    record.outcome = outcome;
  }
  // CancelIoEx: a record not yet finished is reported as aborted, without its bytes.
  static void cancel(Record& record) noexcept {
    if (record.due) return;
    record.lands = {};
    record.waits_for = nullptr;
    report(record, IoOutcome{kErrorOperationAborted, 0});
  }
  void cancel_all(const void* owner) noexcept {
    for (Record* record = head_; record != nullptr; record = record->next)
      if (record->owner == owner) cancel(*record);
  }

  void adopt(std::unique_ptr<Record> record) noexcept {
    Record** link = &head_;
    while (*link != nullptr)
      link = &(*link)->next;
    *link = record.release();
    ++handed_;
  }

  // The first record that `matches`, or nullptr.
  template <typename Match>
  Record* find(Match matches) {
    for (Record* record = head_; record != nullptr; record = record->next)
      if (matches(*record)) return record;
    return nullptr;
  }

  // Reports the first due record; false when none is due.
  bool deliver() {
    Record** link = &head_;
    while (*link != nullptr && !(*link)->due)
      link = &(*link)->next;
    if (*link == nullptr) return false;
    std::unique_ptr<Record> record(*link);
    *link = record->next;
    std::copy(record->lands.begin(), record->lands.end(), record->into.begin());
    record->complete(record->outcome);
    return true;
  }

  // Records handed to the port so far, and those it holds now.
  int handed() const { return handed_; }
  int held() const {
    int count = 0;
    for (const Record* record = head_; record != nullptr; record = record->next)
      ++count;
    return count;
  }

 private:
  Record* head_ = nullptr;
  int handed_ = 0;
};

// One operation for await_port_operation. `Start` is called with the operation's record when the
// operation starts and returns what the system call returned; it may mark the record due (the
// port reports it with no further doing) or leave it for the test.
template <typename Start>
class FakeOperation {
 public:
  FakeOperation(FakePort& port, const void* owner, bool skips_port_on_success, Start start)
      : port_(port), owner_(owner), skips_port_on_success_(skips_port_on_success), start_(std::move(start)) {}

  template <typename OnPort>
  void prepare(const asio::any_io_executor&, OnPort on_port) {
    record_ = std::make_unique<Typed<OnPort>>(std::move(on_port));
    record_->owner = owner_;
  }
  IoStart start() noexcept { return start_(*record_); }
  bool skips_port_on_success() const { return skips_port_on_success_; }
  void forget() noexcept { record_.reset(); }
  void hand_to_port() noexcept { port_.adopt(std::move(record_)); }
  auto canceller() const noexcept {
    return [record = record_.get()] { FakePort::cancel(*record); };
  }

 private:
  template <typename OnPort>
  struct Typed final : FakePort::Record {
    explicit Typed(OnPort on_port) : on_port(std::move(on_port)) {}
    void complete(IoOutcome outcome) override { on_port(outcome); }
    OnPort on_port;
  };

  FakePort& port_;
  const void* owner_;
  bool skips_port_on_success_;
  Start start_;
  std::unique_ptr<FakePort::Record> record_;
};

template <typename Start>
FakeOperation<Start> fake_operation(FakePort& port, const void* owner, bool skips_port_on_success,
                                    Start start) {
  return FakeOperation<Start>(port, owner, skips_port_on_success, std::move(start));
}

}  // namespace kolva::testing
