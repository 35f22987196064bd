// pipe_client: a test client of the service's command and events pipes.
//
//   pipe_client [options] request [FILE|-]   send FILE (or standard input) as one framed request
//                                            and print the answer's payload
//   pipe_client [options] raw HEX            send these bytes as they are (no frame added), then
//                                            print the answer's payload if one comes
//   pipe_client [options] hold SECONDS [HEX] connect, send HEX if given, then wait until the
//                                            server closes the connection or SECONDS pass
//   pipe_client [options] events [COUNT]     connect to the events pipe, print "connected", then
//                                            each of COUNT events on a line of its own; without
//                                            COUNT, every event until the service closes the pipe
//   pipe_client [options] visit COUNT        connect COUNT times, one after the other, closing each
//                                            connection at once (each connection may wait as long
//                                            as --connect-wait for the pipe); print "visited COUNT"
//   pipe_client [options] squat SECONDS      hold the pipe's name as a server with a single
//                                            instance, so that nobody else can create one; print
//                                            "holding", then wait SECONDS
//   pipe_client [options] dacl               connect, read the DACL in force on the pipe back
//                                            through the client's handle and print it as SDDL
//                                            text (empty when the pipe has no DACL), then close
//
// Options:
//   --pipe NAME          pipe to use (default \\.\pipe\kolva-helper, or \\.\pipe\kolva-helper-events
//                        for "events")
//   --timeout SECONDS    give up after this long in all (default 30; 0: never); exit code 124
//   --connect-wait SECS  keep trying to connect while the pipe is missing or busy (default 30)
//   --show-length        print the answer's announced length and a line break before the payload
//   --no-read            (raw) close right after writing, without waiting for an answer
//
// Exit codes: 0 done; 1 usage; 2 cannot connect; 3 the server closed the connection without a
// (whole) answer; 4 other I/O error; 124 timed out. Every other exit code says that something
// outside ended the process. Each failure is explained in one line on standard error.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int exit_usage = 1;
constexpr int exit_connect = 2;
constexpr int exit_closed = 3;
constexpr int exit_io = 4;
constexpr int exit_timeout = 124;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int code, const std::string& what, DWORD error = 0) {
  if (error != 0)
    std::fprintf(stderr, "pipe_client: %s (error %lu)\n", what.c_str(), static_cast<unsigned long>(error));
  else
    std::fprintf(stderr, "pipe_client: %s\n", what.c_str());
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(code));
}

void write_stdout(const void* data, std::size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
    p += written;
    size -= written;
  }
}
void write_stdout(const std::string& text) {
  write_stdout(text.data(), text.size());
}

std::string narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w)
    out.push_back(static_cast<char>(c));
  return out;
}

double number(const std::wstring& text) {
  wchar_t* end = nullptr;
  double value = std::wcstod(text.c_str(), &end);
  if (text.empty() || *end != L'\0' || value < 0)
    fail(exit_usage, "not a number of seconds or events: " + narrow(text));
  return value;
}

std::string read_all(HANDLE handle) {
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

std::string read_input(const std::wstring& path) {
  if (path.empty() || path == L"-") return read_all(GetStdHandle(STD_INPUT_HANDLE));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(exit_usage, "cannot open " + narrow(path), GetLastError());
  std::string data = read_all(file);
  CloseHandle(file);
  return data;
}

std::string from_hex(const std::wstring& hex) {
  std::string out;
  auto digit = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) fail(exit_usage, "hex text of odd length");
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) fail(exit_usage, "not a hex text: " + narrow(hex));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// One overlapped pipe connection whose every wait is bounded by the deadline.
class Pipe {
 public:
  Pipe(const std::wstring& name, Clock::time_point connect_deadline) {
    for (;;) {
      handle_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE) break;
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)
        fail(exit_connect, "cannot connect to " + narrow(name), error);
      if (Clock::now() >= connect_deadline)
        fail(exit_connect,
             std::string("cannot connect to ") + narrow(name) +
                 (error == ERROR_PIPE_BUSY ? ": every instance stayed busy" : ": no such pipe") +
                 " until the connect wait ended",
             error);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Pipe() {
    CloseHandle(event_);
    CloseHandle(handle_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  HANDLE handle() const { return handle_; }

  void write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      DWORD error = transfer(false, const_cast<char*>(data.data()) + done, data.size() - done, INFINITE, n);
      if (error != 0) fail(exit_io, "write failed", error);
      done += n;
    }
  }

  // Reads up to `size` bytes; 0 bytes means the server closed the connection. Waits at most
  // `wait_ms`; nullopt when that passed first.
  std::optional<std::size_t> read_some(char* buffer, std::size_t size, DWORD wait_ms) {
    DWORD n = 0;
    DWORD error = transfer(true, buffer, size, wait_ms, n);
    if (error == WAIT_TIMEOUT) return std::nullopt;
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA) return 0;
    if (error != 0) fail(exit_io, "read failed", error);
    return n;
  }

  // True when all `size` bytes came; false when the server closed the connection first.
  bool read_exact(char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto n = read_some(buffer + done, size - done, INFINITE);
      if (!n || *n == 0) return false;
      done += *n;
    }
    return true;
  }

 private:
  DWORD transfer(bool read, char* buffer, std::size_t size, DWORD wait_ms, DWORD& transferred) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    ResetEvent(event_);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    BOOL ok = read ? ReadFile(handle_, buffer, chunk, nullptr, &overlapped)
                   : WriteFile(handle_, buffer, chunk, nullptr, &overlapped);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return GetLastError();
    if (WaitForSingleObject(event_, wait_ms) == WAIT_TIMEOUT) {
      CancelIoEx(handle_, &overlapped);
      GetOverlappedResult(handle_, &overlapped, &transferred, TRUE);
      return WAIT_TIMEOUT;
    }
    if (!GetOverlappedResult(handle_, &overlapped, &transferred, TRUE)) return GetLastError();
    return 0;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

std::string frame(const std::string& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + payload;
}

// Reads one answer frame; false when the server closed the connection before a whole one came.
bool read_frame(Pipe& pipe, std::uint32_t& length, std::string& payload) {
  unsigned char header[4];
  if (!pipe.read_exact(reinterpret_cast<char*>(header), 4)) return false;
  length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  payload.assign(length, '\0');
  return pipe.read_exact(payload.data(), length);
}

void print_answer(Pipe& pipe, bool show_length) {
  std::uint32_t length = 0;
  std::string payload;
  if (!read_frame(pipe, length, payload)) fail(exit_closed, "connection closed without an answer");
  if (show_length) write_stdout(std::to_string(length) + "\n");
  write_stdout(payload);
}

struct Options {
  std::wstring pipe;
  double timeout_s = 30;
  double connect_wait_s = 30;
  bool show_length = false;
  bool no_read = false;
  std::vector<std::wstring> positional;
};

[[noreturn]] void usage(const std::string& why) {
  fail(exit_usage, why +
                       "; usage: pipe_client [--pipe NAME] [--timeout S] [--connect-wait S] [--show-length] "
                       "[--no-read] request [FILE|-] | raw HEX | hold SECONDS [HEX] | events [COUNT] | "
                       "visit COUNT | squat SECONDS | dacl");
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    auto value = [&]() -> std::wstring {
      if (i + 1 >= argc) fail(exit_usage, "missing value after " + narrow(a));
      return argv[++i];
    };
    if (a == L"--pipe")
      o.pipe = value();
    else if (a == L"--timeout")
      o.timeout_s = number(value());
    else if (a == L"--connect-wait")
      o.connect_wait_s = number(value());
    else if (a == L"--show-length")
      o.show_length = true;
    else if (a == L"--no-read")
      o.no_read = true;
    else
      o.positional.push_back(a);
  }
  if (o.positional.empty()) usage("no command");
  const std::wstring command = o.positional[0];
  auto arg = [&](std::size_t i) { return i < o.positional.size() ? o.positional[i] : std::wstring(); };

  // Whatever happens, the client never outlives its time-out.
  if (o.timeout_s > 0) {
    auto timeout = std::chrono::milliseconds(static_cast<long long>(o.timeout_s * 1000));
    std::thread([timeout, seconds = o.timeout_s] {
      std::this_thread::sleep_for(timeout);
      char text[32];
      std::snprintf(text, sizeof text, "%g", seconds);
      fail(exit_timeout, std::string("timed out after ") + text + " s in all (--timeout)");
    }).detach();
  }

  if (o.pipe.empty())
    o.pipe = command == L"events" ? L"\\\\.\\pipe\\kolva-helper-events" : L"\\\\.\\pipe\\kolva-helper";
  auto connect_deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(o.connect_wait_s * 1000));

  if (command == L"request") {
    std::string payload = read_input(arg(1));
    Pipe pipe(o.pipe, connect_deadline);
    pipe.write_all(frame(payload));
    print_answer(pipe, o.show_length);
  } else if (command == L"raw") {
    std::string bytes = from_hex(arg(1));
    Pipe pipe(o.pipe, connect_deadline);
    pipe.write_all(bytes);
    if (!o.no_read) print_answer(pipe, o.show_length);
  } else if (command == L"hold") {
    double seconds = number(arg(1));
    std::string bytes = from_hex(arg(2));
    Pipe pipe(o.pipe, connect_deadline);
    auto start = Clock::now();
    if (!bytes.empty()) pipe.write_all(bytes);
    auto end = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) {
        write_stdout("held\n");
        break;
      }
      auto n = pipe.read_some(buffer, sizeof buffer, static_cast<DWORD>(left));
      if (!n) continue;
      if (*n == 0) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        write_stdout("closed after " + std::to_string(ms) + " ms\n");
        break;
      }
    }
  } else if (command == L"events") {
    const bool until_closed = arg(1).empty();
    const double count = until_closed ? 0 : number(arg(1));
    Pipe pipe(o.pipe, connect_deadline);
    write_stdout("connected\n");
    for (double i = 0; until_closed || i < count; ++i) {
      std::uint32_t length = 0;
      std::string payload;
      if (!read_frame(pipe, length, payload))
        fail(exit_closed, "the service closed the events pipe after " + std::to_string(static_cast<long>(i)) +
                              " event(s)");
      if (o.show_length) write_stdout(std::to_string(length) + " ");
      write_stdout(payload + "\n");
    }
  } else if (command == L"visit") {
    const auto count = static_cast<long>(number(arg(1)));
    const auto wait = std::chrono::milliseconds(static_cast<long long>(o.connect_wait_s * 1000));
    for (long i = 0; i < count; ++i) {
      Pipe pipe(o.pipe, Clock::now() + wait);  // closed again at the end of the block
    }
    write_stdout("visited " + std::to_string(count) + "\n");
  } else if (command == L"squat") {
    double seconds = number(arg(1));
    HANDLE pipe = CreateNamedPipeW(o.pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      fail(exit_io, "cannot create the pipe " + narrow(o.pipe), GetLastError());
    write_stdout("holding\n");
    Sleep(static_cast<DWORD>(seconds * 1000));
    CloseHandle(pipe);
  } else if (command == L"dacl") {
    Pipe pipe(o.pipe, connect_deadline);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(pipe.handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) fail(exit_io, "cannot read the pipe's security information", error);
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
      fail(exit_io, "cannot write the pipe's DACL as SDDL text", GetLastError());
    write_stdout(narrow(text) + "\n");
    LocalFree(text);
    LocalFree(descriptor);
  } else {
    usage("unknown command " + narrow(command));
  }
  std::fflush(stdout);
  // ExitProcess also ends the time-out thread.
  ExitProcess(0);
}
