// Named-pipe instances on Windows: CreateNamedPipeW with the service's security descriptor, and
// overlapped I/O on the io_context's completion port.
#include <windows.h>

#include <sddl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/os_error.hpp"
#include "base/unique_handle.hpp"
#include "base/utf8_text.hpp"
#include "ipc/pipe_server.hpp"
#include "ipc/serialized_task.hpp"

namespace kolva {
namespace {

constexpr std::string_view kTarget = PIPE_SERVER_WINDOWS_LOG_TARGET;
// Interactive users and LocalSystem may read, write and execute; nobody else gets anything.
constexpr std::string_view kPipeSddl = "D:(A;;GRGWGX;;;IU)(A;;GRGWGX;;;SY)";
constexpr char kPipeDacl[] = "[pipe_server] pipe DACL (static IU+SY): {}";
constexpr std::string_view kSddlFailed = "ConvertStringSecurityDescriptorToSecurityDescriptorW: ";
constexpr std::string_view kCreateFailed = "create_with_security_attributes_raw: ";
constexpr std::string_view kEarlyEof = "early eof";
constexpr std::string_view kWriteZero = "failed to write whole buffer";

static_assert(kPipeAccessDuplex == PIPE_ACCESS_DUPLEX);
static_assert(kFileFlagOverlapped == FILE_FLAG_OVERLAPPED);
static_assert(kFileFlagFirstPipeInstance == FILE_FLAG_FIRST_PIPE_INSTANCE);
static_assert(kPipeTypeByte == PIPE_TYPE_BYTE);
static_assert(kPipeReadmodeByte == PIPE_READMODE_BYTE);
static_assert(kPipeWait == PIPE_WAIT);
static_assert(kPipeRejectRemoteClients == PIPE_REJECT_REMOTE_CLIENTS);
static_assert(kPipeUnlimitedInstances == PIPE_UNLIMITED_INSTANCES);

std::string hresult_error_text(DWORD code) {
  return fmt::format("HRESULT 0x{:08X}: {}", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(code)),
                     os_error_text(code));
}

// The outcome of one overlapped operation: the system's error code (0 for success) and the
// bytes it moved.
struct IoOutcome {
  DWORD error = ERROR_SUCCESS;
  std::size_t bytes = 0;
};

// The awaiting coroutine's continuation while an operation waits for the completion port. The
// operation owns it: a runtime that is dropped while the operation waits destroys both.
class PendingIo {
 public:
  template <typename Handler>
  void await(Handler handler, HANDLE handle, OVERLAPPED* operation) {
    std::unique_lock lock(mutex_);
    if (outcome_) {
      // Finished already on another thread: resume through the coroutine's own executor.
      const IoOutcome outcome = *outcome_;
      lock.unlock();
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor,
                 [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); });
      return;
    }
    slot_ = asio::get_associated_cancellation_slot(handler);
    if (slot_.is_connected()) {
      slot_.assign([handle, operation](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) CancelIoEx(handle, operation);
      });
    }
    resume_ = std::make_unique<Resume<Handler>>(std::move(handler));
  }

  void finish(IoOutcome outcome) {
    std::unique_lock lock(mutex_);
    if (!resume_) {
      outcome_ = outcome;
      return;
    }
    auto resume = std::move(resume_);
    if (slot_.is_connected()) slot_.clear();
    lock.unlock();
    resume->call(outcome);
  }

 private:
  struct ResumeBase {
    virtual ~ResumeBase() = default;
    virtual void call(IoOutcome outcome) = 0;
  };
  template <typename Handler>
  struct Resume final : ResumeBase {
    explicit Resume(Handler h) : handler(std::move(h)) {}
    void call(IoOutcome outcome) override { std::move(handler)(outcome); }
    Handler handler;
  };

  std::mutex mutex_;
  std::optional<IoOutcome> outcome_;
  std::unique_ptr<ResumeBase> resume_;
  asio::cancellation_slot slot_;
};

class WindowsPipeInstance final : public PipeInstance {
 public:
  explicit WindowsPipeInstance(const asio::any_io_executor& executor) : pipe_(executor) {}

  asio::windows::stream_handle& handle() { return pipe_; }

  asio::awaitable<std::expected<void, std::string>> connect() override {
    if (!port_mode_chosen_) {
      // Reads and writes that the pipe can serve at once then cost no trip through the
      // completion port. Set at the first wait rather than at creation: an instance made in
      // advance is made while a client waits for its answer. Without the mode every outcome is
      // awaited from the port, which is slower but just as right.
      port_mode_chosen_ = true;
      skips_port_on_success_ = SetFileCompletionNotificationModes(
                                   pipe_.native_handle(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
    }
    const auto start = [this](OVERLAPPED* operation) {
      return ConnectNamedPipe(pipe_.native_handle(), operation);
    };
    const IoOutcome outcome = co_await run(start);
    // A client that connected before the wait counts as connected, even one that has already
    // closed its end again (its first read then fails).
    if (outcome.error == ERROR_SUCCESS || outcome.error == ERROR_PIPE_CONNECTED ||
        outcome.error == ERROR_NO_DATA)
      co_return std::expected<void, std::string>{};
    co_return std::unexpected(os_error_text(outcome.error));
  }

  asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> buffer) override {
    while (!buffer.empty()) {
      const IoOutcome outcome = co_await read_some(buffer);
      if (outcome.error != ERROR_SUCCESS) co_return std::unexpected(read_error_text(outcome.error));
      if (outcome.bytes == 0) co_return std::unexpected(std::string(kEarlyEof));
      buffer = buffer.subspan(outcome.bytes);
    }
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      if (abandoned_) co_return std::unexpected(os_error_text(ERROR_OPERATION_ABORTED));
      const auto start = [this, bytes](OVERLAPPED* operation) {
        return WriteFile(pipe_.native_handle(), bytes.data(), chunk_size(bytes.size()), nullptr, operation);
      };
      const IoOutcome outcome = co_await run(start);
      if (outcome.error != ERROR_SUCCESS) co_return std::unexpected(os_error_text(outcome.error));
      if (outcome.bytes == 0) co_return std::unexpected(std::string(kWriteZero));
      bytes = bytes.subspan(outcome.bytes);
    }
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::string> discard_until_closed() override {
    const auto executor = co_await asio::this_coro::executor;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    std::array<std::uint8_t, 4096> scratch;
    while (true) {
      const IoOutcome outcome = co_await read_some(scratch);
      if (outcome.error != ERROR_SUCCESS) co_return os_error_text(outcome.error);
      if (outcome.bytes == 0) co_return std::string(kEarlyEof);
      if (cancelled(state)) co_return os_error_text(ERROR_OPERATION_ABORTED);
      // A client that keeps sending completes every read at once: let the timer that bounds it,
      // the stop, and whatever else waits on the same strand have their turn.
      co_await asio::post(executor, asio::use_awaitable);
    }
  }

  std::expected<void, std::string> disconnect() override {
    if (!DisconnectNamedPipe(pipe_.native_handle())) return std::unexpected(last_os_error_text());
    return {};
  }

  void abandon() override {
    abandoned_ = true;
    CancelIoEx(pipe_.native_handle(), nullptr);
  }

 private:
  static DWORD chunk_size(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  }

  static std::string read_error_text(DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::string(kEarlyEof);
    return os_error_text(error);
  }

  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> buffer) {
    if (abandoned_) co_return IoOutcome{ERROR_OPERATION_ABORTED, 0};
    const auto start = [this, buffer](OVERLAPPED* operation) {
      return ReadFile(pipe_.native_handle(), buffer.data(), chunk_size(buffer.size()), nullptr, operation);
    };
    const IoOutcome outcome = co_await run(start);
    co_return outcome;
  }

  // Starts one overlapped operation with `start` and awaits its outcome. What completes or fails
  // at once is returned without suspending: the handle skips the completion port on success, and
  // an operation that fails to start never reaches the port. An operation that waits resumes the
  // coroutine from the port, and cancelling the coroutine cancels it.
  template <typename Start>
  asio::awaitable<IoOutcome> run(Start start) {
    const auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingIo>();
    auto on_port = [pending](const asio::error_code& error, std::size_t bytes) {
      pending->finish({static_cast<DWORD>(error.value()), bytes});
    };
    asio::windows::overlapped_ptr operation(pipe_.get_executor(),
                                            asio::bind_executor(executor, std::move(on_port)));
    OVERLAPPED* const overlapped = operation.get();
    const BOOL done = start(overlapped);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (done && skips_port_on_success_) {
      const auto bytes = static_cast<std::size_t>(overlapped->InternalHigh);
      operation.reset();
      co_return IoOutcome{ERROR_SUCCESS, bytes};
    }
    if (!done && error != ERROR_IO_PENDING) {
      operation.reset();
      co_return IoOutcome{error, 0};
    }
    operation.release();  // the completion port reports the outcome
    auto wait = [pending = std::move(pending), handle = pipe_.native_handle(),
                 overlapped](auto handler) mutable {
      const auto waiting = std::move(pending);
      waiting->await(std::move(handler), handle, overlapped);
    };
    const IoOutcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(IoOutcome)>(
        std::move(wait), asio::use_awaitable);
    co_return outcome;
  }

  asio::windows::stream_handle pipe_;
  bool port_mode_chosen_ = false;
  bool skips_port_on_success_ = false;
  bool abandoned_ = false;
};

// A security descriptor made by the SDDL conversion, freed with LocalFree.
struct LocalMemoryTraits {
  using Handle = PSECURITY_DESCRIPTOR;
  static constexpr Handle none = nullptr;
  static bool is_open(Handle memory) { return memory != nullptr; }
  void close(Handle memory) const { LocalFree(memory); }
};

}  // namespace

std::expected<std::unique_ptr<PipeInstance>, std::string> create_pipe_instance(
    const asio::any_io_executor& executor, std::string_view name, bool first) {
  log_info(kTarget, kPipeDacl, kPipeSddl);

  // Built anew for every instance: the two servers create instances concurrently and share
  // nothing.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_wide(kPipeSddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return std::unexpected(std::string(kSddlFailed) + hresult_error_text(GetLastError()));
  }
  const UniqueHandle<LocalMemoryTraits> descriptor_owner(descriptor);

  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;  // children such as xray and PowerShell must not hold our pipes

  // Everything that may run out of memory comes before the pipe exists, so that a failure never
  // leaves an instance of the name behind that nobody serves.
  const std::wstring wide_name = utf8_to_wide(name);
  auto instance = std::make_unique<WindowsPipeInstance>(executor);

  // The first instance refuses a name that another process holds already, so that the service
  // never serves a pipe that someone else created first.
  const PipeCreation options = pipe_creation(first);
  const HANDLE handle = CreateNamedPipeW(wide_name.c_str(), options.open_mode, options.pipe_mode,
                                         options.max_instances, options.out_buffer_size,
                                         options.in_buffer_size, options.default_timeout_ms, &attributes);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(std::string(kCreateFailed) + last_os_error_text());

  asio::error_code error;
  instance->handle().assign(handle, error);
  if (error) {
    CloseHandle(handle);
    return std::unexpected(std::string(kCreateFailed) + os_error_text(static_cast<DWORD>(error.value())));
  }
  return instance;
}

asio::awaitable<std::expected<void, std::string>> run_pipe_server(CommandHandlers handlers) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await serve_command_pipe(
      [executor](std::string_view name, bool first) { return create_pipe_instance(executor, name, first); },
      [handlers = std::move(handlers)](const HelperCommand& command) {
        return handle_command(command, handlers);
      });
}

}  // namespace kolva
