// The seam between the pipe servers and the named-pipe instances they serve: the loops of the
// command pipe and of the events pipe are written against this interface, the Windows instance
// implements it thinly, and unit tests drive the loops with fakes. Also the frame that every
// message on either pipe travels in.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolva {

// The frame of one message: its length as an unsigned 32-bit little-endian number, then the
// payload. One allocation of exactly the payload's length plus four bytes.
std::vector<std::uint8_t> frame_message(std::string_view payload);

// The pipe options of CreateNamedPipeW, declared here so that the arguments every instance is
// made with can be checked without the platform's headers; the Windows part checks them against
// the SDK's own values.
inline constexpr std::uint32_t kPipeAccessDuplex = 0x00000003;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;
inline constexpr std::uint32_t kFileFlagFirstPipeInstance = 0x00080000;
inline constexpr std::uint32_t kPipeTypeByte = 0x00000000;
inline constexpr std::uint32_t kPipeReadmodeByte = 0x00000000;
inline constexpr std::uint32_t kPipeWait = 0x00000000;
inline constexpr std::uint32_t kPipeRejectRemoteClients = 0x00000008;
inline constexpr std::uint32_t kPipeUnlimitedInstances = 255;

// The arguments of CreateNamedPipeW besides the name and the security attributes, the same for
// both pipes. Only the first instance of a name refuses a name that another process holds.
struct PipeCreation {
  std::uint32_t open_mode;
  std::uint32_t pipe_mode;
  std::uint32_t max_instances;
  std::uint32_t out_buffer_size;
  std::uint32_t in_buffer_size;
  std::uint32_t default_timeout_ms;
};
PipeCreation pipe_creation(bool first);

// How discard_until_closed ended.
struct Discarded {
  bool interrupted = false;  // interrupt() ended it; the client is still connected
  std::string reason;        // otherwise: why reading ended
};

// One server end of a named pipe, used by one task at a time. Destroying it cancels what is
// pending on it and closes it; a client still connected then finds its pipe broken.
//
// Every wait honours per-operation cancellation (it completes, with an error, when the awaiting
// coroutine is cancelled), so that a server dropped where it waits never hangs.
class PipeInstance {
 public:
  virtual ~PipeInstance() = default;

  // Waits for a client. A client that connected before the wait began, even one that has already
  // closed its end again, counts as connected at once (its first read then fails).
  virtual asio::awaitable<std::expected<void, std::string>> connect() = 0;

  // Fills the whole buffer. A stream that ends first fails with "early eof".
  virtual asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> buffer) = 0;

  // Writes every byte, in as many partial writes as it takes; a write that the pipe accepts no
  // byte of fails.
  virtual asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::uint8_t> bytes) = 0;

  // Reads and throws away whatever the client sends until it closes its end or a read fails, and
  // says why reading ended; or until interrupt() asks it to end, with the client still there.
  // Cancelling the awaiting coroutine ends it too.
  virtual asio::awaitable<Discarded> discard_until_closed() = 0;

  // Ends the discard_until_closed that waits now, or else the next one, at once; nothing else
  // that waits on the instance. Callable from any thread; waits, if at all, only for the server to
  // finish starting a read.
  virtual void interrupt() noexcept = 0;

  // Ends the connection (DisconnectNamedPipe); whatever the client has not read is lost.
  virtual std::expected<void, std::string> disconnect() = 0;

  // Gives up on the connected client: the operation that waits on the instance fails at once,
  // and so does every later read or write. Called when the client's time is up.
  virtual void abandon() = 0;
};

// Makes one instance of the named pipe `name`; `first` asks for the first instance of the name,
// which fails when any process already holds an instance of it.
using PipeFactory = std::function<std::expected<std::unique_ptr<PipeInstance>, std::string>(
    std::string_view name, bool first)>;

#ifdef _WIN32
// One server instance of the named pipe `name`, opened for overlapped I/O on the completion port
// of `executor`'s context, with the service's fixed security descriptor.
std::expected<std::unique_ptr<PipeInstance>, std::string> create_pipe_instance(
    const asio::any_io_executor& executor, std::string_view name, bool first);
#endif

}  // namespace kolva
