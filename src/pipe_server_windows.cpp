// Named-pipe instances on Windows: CreateNamedPipeW with the service's security descriptor, and
// overlapped I/O on the io_context's completion port.
#include <windows.h>

#include <sddl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include <array>

#include "logger.hpp"
#include "os_error.hpp"
#include "pipe_server.hpp"
#include "utf8_text.hpp"

namespace kolva {
namespace {

constexpr std::string_view kTarget = "kolva_helper_lib::pipe_server::windows_impl";
// Interactive users and LocalSystem may read, write and execute; nobody else gets anything.
constexpr std::string_view kPipeSddl = "D:(A;;GRGWGX;;;IU)(A;;GRGWGX;;;SY)";
constexpr char kPipeDacl[] = "[pipe_server] pipe DACL (static IU+SY): {}";
constexpr std::string_view kSddlFailed = "ConvertStringSecurityDescriptorToSecurityDescriptorW: ";
constexpr std::string_view kCreateFailed = "create_with_security_attributes_raw: ";
constexpr std::string_view kEarlyEof = "early eof";
constexpr std::string_view kWriteZero = "failed to write whole buffer";

// FILE_FLAG_OVERLAPPED is what lets the handle be assigned to the stream_handle and have its
// reads, writes and connects completed through the io_context's completion port.
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
// Byte mode makes the pipe a plain byte stream, so message boundaries come only from read_exact
// and write_all; PIPE_REJECT_REMOTE_CLIENTS refuses connections arriving over the network.
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kMaxInstances = PIPE_UNLIMITED_INSTANCES;
constexpr DWORD kBufferSize = 65536;

// Shows the Win32 code as an HRESULT, for example ERROR_ACCESS_DENIED (5) becomes 0x80070005,
// followed by the system's text for the code.
std::string hresult_error_text(DWORD code) {
  return fmt::format("HRESULT 0x{:08X}: {}", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(code)),
                     os_error_text(code));
}

std::string io_error_text(const asio::error_code& error) {
  // A client closing its end shows up either as asio's eof or as ERROR_BROKEN_PIPE; both get the
  // same "early eof" text.
  if (error == asio::error::eof || error.value() == ERROR_BROKEN_PIPE) return std::string(kEarlyEof);
  return os_error_text(static_cast<DWORD>(error.value()));
}

// Waits for a client with an overlapped ConnectNamedPipe. Cancelling the wait cancels the I/O.
template <typename Token>
auto async_connect_pipe(asio::windows::stream_handle& pipe, Token&& token) {
  // The completion signature carries only an error_code; the byte count that overlapped_ptr
  // reports is dropped.
  return asio::async_initiate<Token, void(asio::error_code)>(
      [&pipe](auto handler) {
        // The slot and executor are read before the handler is moved into the completion lambda,
        // because a moved-from handler can no longer be queried.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, pipe.get_executor());
        asio::windows::overlapped_ptr overlapped(
            pipe.get_executor(),
            asio::bind_executor(executor, [handler = std::move(handler), slot](const asio::error_code& error,
                                                                               std::size_t) mutable {
              // Clearing the slot means the cancellation handler, which holds the raw handle and
              // OVERLAPPED pointer, cannot fire after the operation has finished.
              if (slot.is_connected()) slot.clear();
              std::move(handler)(error);
            }));
        const HANDLE handle = pipe.native_handle();
        OVERLAPPED* const pending = overlapped.get();
        if (slot.is_connected()) {
          // Any real cancellation type cancels only this one pending connect; the wait then
          // completes through the port with an aborted error.
          slot.assign([handle, pending](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) CancelIoEx(handle, pending);
          });
        }
        const BOOL ok = ConnectNamedPipe(handle, pending);
        // GetLastError is read at once, before any other call can overwrite it.
        const DWORD error = GetLastError();
        if (ok || error == ERROR_IO_PENDING) {
          overlapped.release();  // the completion port reports the outcome
        } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
          // Connected before we waited; with ERROR_NO_DATA the client has left again already.
          overlapped.complete(asio::error_code(), 0);
        } else {
          // Other failures complete immediately with the Win32 code in the system category, so the
          // caller sees them as an error from connect.
          overlapped.complete(asio::error_code(static_cast<int>(error), asio::system_category()), 0);
        }
      },
      token);
}

// Wraps one pipe instance: connect waits for a client, the read and write calls move bytes, and
// disconnect ends the client's session on the same handle.
class WindowsPipeInstance final : public PipeInstance {
 public:
  explicit WindowsPipeInstance(const asio::any_io_executor& executor) : pipe_(executor) {}

  asio::windows::stream_handle& handle() { return pipe_; }

  asio::awaitable<std::expected<void, std::string>> connect() override {
    auto [error] = co_await async_connect_pipe(pipe_, asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(os_error_text(static_cast<DWORD>(error.value())));
    co_return std::expected<void, std::string>{};
  }

  // Loops until the span is filled; for example, a 10-byte request that arrives as 6 and then 4
  // bytes takes two reads. A zero-byte read counts as the client having gone.
  asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> buffer) override {
    while (!buffer.empty()) {
      auto [error, count] = co_await pipe_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected(io_error_text(error));
      if (count == 0) co_return std::unexpected(std::string(kEarlyEof));
      buffer = buffer.subspan(count);
    }
    co_return std::expected<void, std::string>{};
  }

  // Keeps writing the unsent tail until every byte is accepted; a zero-byte write would otherwise
  // loop forever, so it fails instead.
  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      auto [error, count] = co_await pipe_.async_write_some(
          asio::buffer(bytes.data(), bytes.size()), asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected(os_error_text(static_cast<DWORD>(error.value())));
      if (count == 0) co_return std::unexpected(std::string(kWriteZero));
      bytes = bytes.subspan(count);
    }
    co_return std::expected<void, std::string>{};
  }

  // Reads and throws away whatever the client still sends, returning on the first error or empty
  // read, which is normally the client closing its end.
  asio::awaitable<void> discard_until_closed() override {
    std::array<std::uint8_t, 4096> scratch;
    while (true) {
      auto [error, count] = co_await pipe_.async_read_some(asio::buffer(scratch),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
      if (error || count == 0) co_return;
    }
  }

  // DisconnectNamedPipe drops the client while the server handle stays open and assigned to the
  // stream_handle.
  std::expected<void, std::string> disconnect() override {
    if (!DisconnectNamedPipe(pipe_.native_handle())) return std::unexpected(last_os_error_text());
    return {};
  }

 private:
  asio::windows::stream_handle pipe_;
};

// Frees a security descriptor made by the SDDL conversion.
struct LocalFreeGuard {
  PSECURITY_DESCRIPTOR descriptor;
  // The guard is only built after a successful conversion, so it always holds a descriptor from
  // LocalAlloc.
  ~LocalFreeGuard() { LocalFree(descriptor); }
};

}  // namespace

std::expected<std::unique_ptr<PipeInstance>, std::string> create_pipe_instance(
    const asio::any_io_executor& executor, std::string_view name, bool first) {
  // Logged on every instance creation, so the log shows the DACL each pipe was created with.
  log_info(kTarget, kPipeDacl, kPipeSddl);

  // Built anew for every instance: the two servers create instances concurrently and share
  // nothing.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_wide(kPipeSddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    // On failure nothing was allocated, so returning here frees nothing.
    return std::unexpected(std::string(kSddlFailed) + hresult_error_text(GetLastError()));
  }
  const LocalFreeGuard release{descriptor};

  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;  // children such as xray and PowerShell must not hold our pipes

  // The first instance refuses a name that another process holds already, so that the service
  // never serves a pipe that someone else created first.
  const DWORD open_mode = kOpenMode | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  // A default timeout of 0 leaves the system default in place; both buffer sizes are 64 KiB and
  // any number of instances may share the name.
  const HANDLE handle = CreateNamedPipeW(utf8_to_wide(name).c_str(), open_mode, kPipeMode, kMaxInstances,
                                         kBufferSize, kBufferSize, 0, &attributes);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(std::string(kCreateFailed) + last_os_error_text());

  auto instance = std::make_unique<WindowsPipeInstance>(executor);
  asio::error_code error;
  // Assigning the handle associates it with the completion port; if that fails, the stream_handle
  // does not hold it, so it is closed here to avoid a leak.
  instance->handle().assign(handle, error);
  if (error) {
    CloseHandle(handle);
    return std::unexpected(std::string(kCreateFailed) + os_error_text(static_cast<DWORD>(error.value())));
  }
  return instance;
}

asio::awaitable<std::expected<void, std::string>> run_pipe_server() {
  // Every instance is created on the coroutine's own executor, so all pipe I/O completes on the
  // io_context running this server.
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await serve_command_pipe(
      [executor](std::string_view name, bool first) { return create_pipe_instance(executor, name, first); },
      [](const HelperCommand& command) { return handle_command(command); });
}

}  // namespace kolva
