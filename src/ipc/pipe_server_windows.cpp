// Named-pipe instances on Windows: CreateNamedPipeW with the service's security descriptor, and
// overlapped I/O on the io_context's completion port.
#include <windows.h>

#include <sddl.h>

#include <asio/bind_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/os_error.hpp"
#include "base/unique_handle.hpp"
#include "base/utf8_text.hpp"
#include "ipc/pipe_server.hpp"
#include "ipc/port_await.hpp"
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
static_assert(kErrorIoPending == ERROR_IO_PENDING);
static_assert(kErrorOperationAborted == ERROR_OPERATION_ABORTED);

std::string hresult_error_text(DWORD code) {
  return fmt::format("HRESULT 0x{:08X}: {}", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(code)),
                     os_error_text(code));
}

// One overlapped operation on a pipe instance: the OVERLAPPED that the completion port reports
// through, the call that starts it, and CancelIoEx.
template <typename Start>
class OverlappedOperation {
 public:
  OverlappedOperation(asio::windows::stream_handle& pipe, bool skips_port_on_success, Start start)
      : pipe_(pipe), skips_port_on_success_(skips_port_on_success), start_(std::move(start)) {}

  template <typename OnPort>
  void prepare(const asio::any_io_executor& executor, OnPort on_port) {
    auto on_completion = [on_port = std::move(on_port)](const asio::error_code& error,
                                                        std::size_t bytes) mutable {
      on_port(IoOutcome{static_cast<std::uint32_t>(error.value()), bytes});
    };
    operation_.reset(pipe_.get_executor(), asio::bind_executor(executor, std::move(on_completion)));
  }

  IoStart start() noexcept {
    OVERLAPPED* const overlapped = operation_.get();
    if (start_(overlapped))
      return IoStart{true, ERROR_SUCCESS, static_cast<std::size_t>(overlapped->InternalHigh)};
    return IoStart{false, static_cast<std::uint32_t>(GetLastError()), 0};
  }
  bool skips_port_on_success() const { return skips_port_on_success_; }
  void forget() noexcept { operation_.reset(); }
  void hand_to_port() noexcept { operation_.release(); }
  auto canceller() noexcept {
    return
        [handle = pipe_.native_handle(), overlapped = operation_.get()] { CancelIoEx(handle, overlapped); };
  }

 private:
  asio::windows::stream_handle& pipe_;
  bool skips_port_on_success_;
  Start start_;
  asio::windows::overlapped_ptr operation_;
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
    auto operation = operation_for(
        [this](OVERLAPPED* overlapped) { return ConnectNamedPipe(pipe_.native_handle(), overlapped); });
    const IoOutcome outcome = co_await await_port_operation(operation);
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
      auto operation = operation_for([this, bytes](OVERLAPPED* overlapped) {
        return WriteFile(pipe_.native_handle(), bytes.data(), chunk_size(bytes.size()), nullptr, overlapped);
      });
      const IoOutcome outcome = co_await await_port_operation(operation);
      if (outcome.error != ERROR_SUCCESS) co_return std::unexpected(os_error_text(outcome.error));
      if (outcome.bytes == 0) co_return std::unexpected(std::string(kWriteZero));
      bytes = bytes.subspan(outcome.bytes);
    }
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<Discarded> discard_until_closed() override {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    std::array<std::uint8_t, 4096> scratch;
    while (true) {
      const IoOutcome outcome = co_await read_some(scratch, &interruption_);
      // An aborted read is an interrupt only when neither a stop nor abandon() cut it short:
      // those end the client, and the request is left for a wait that will not come.
      if (outcome.error == ERROR_OPERATION_ABORTED && !abandoned_ && !cancelled(state) &&
          interruption_.take())
        co_return Discarded{.interrupted = true, .reason = {}};
      if (outcome.error != ERROR_SUCCESS)
        co_return Discarded{.interrupted = false, .reason = os_error_text(outcome.error)};
      if (outcome.bytes == 0) co_return Discarded{.interrupted = false, .reason = std::string(kEarlyEof)};
      if (cancelled(state))
        co_return Discarded{.interrupted = false, .reason = os_error_text(ERROR_OPERATION_ABORTED)};
      // A client that keeps sending completes every read at once: let the timer that bounds it,
      // the stop, and whatever else waits on the same strand have their turn.
      co_await yield_turn();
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

  void interrupt() noexcept override { interruption_.request(); }

 private:
  static DWORD chunk_size(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  }

  static std::string read_error_text(DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::string(kEarlyEof);
    return os_error_text(error);
  }

  // A read that `interruption`, when given, may end early.
  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> buffer, Interruption* interruption = nullptr) {
    if (abandoned_) co_return IoOutcome{ERROR_OPERATION_ABORTED, 0};
    auto operation = operation_for([this, buffer](OVERLAPPED* overlapped) {
      return ReadFile(pipe_.native_handle(), buffer.data(), chunk_size(buffer.size()), nullptr, overlapped);
    });
    if (interruption == nullptr) co_return co_await await_port_operation(operation);
    InterruptibleOperation interruptible(*interruption, operation);
    co_return co_await await_port_operation(interruptible);
  }

  // One operation that `start` starts, awaited with await_port_operation (ipc/port_await.hpp).
  template <typename Start>
  OverlappedOperation<Start> operation_for(Start start) {
    return OverlappedOperation<Start>(pipe_, skips_port_on_success_, std::move(start));
  }

  asio::windows::stream_handle pipe_;
  bool port_mode_chosen_ = false;
  bool skips_port_on_success_ = false;
  bool abandoned_ = false;
  Interruption interruption_;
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
