/*
 * Runs a child with its standard input on the NUL device and both output streams read through
 * anonymous pipes, standard error by a helper thread and standard output by the calling thread,
 * then waits for the child's end and takes its exit code. The child inherits only those three
 * handles, and they are made inheritable and the child created while process_creation_mutex is
 * held. Every failure comes back as the system's message text.
 */
#include <windows.h>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/os_error.hpp"
#include "base/process_runner.hpp"
#include "base/utf8_text.hpp"
#include "base/win32_handles.hpp"

namespace kolva {
namespace {

// Reads until the writing end is closed everywhere; the error of a read that failed otherwise.
DWORD read_all(HANDLE pipe, std::string& out) {
  // The loop ends only on a failed read; ERROR_BROKEN_PIPE means every writer has closed, which
  // counts as success.
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : error;
    }
    // A read of nothing is the child's write of nothing, not the end of its output.
    out.append(buffer, n);
  }
}

std::expected<void, std::string> make_pipe(OwnedHandle& read_end, OwnedHandle& write_end) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // No security attributes are given, so both ends start out not inheritable; start marks them
  // inheritable under the mutex.
  if (!CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(last_os_error_text());
  read_end = OwnedHandle(read);
  write_end = OwnedHandle(write);
  return {};
}

class Win32ProcessRunner final : public ProcessRunner {
 public:
  std::expected<ProcessOutput, std::string> run(std::string_view program,
                                                const std::vector<std::string>& arguments) override {
    const std::optional<std::string> line = windows_command_line(program, arguments);
    // A program name or argument that no command line can carry is reported with the text of
    // ERROR_INVALID_PARAMETER.
    if (!line) return std::unexpected(os_error_text(ERROR_INVALID_PARAMETER));
    OwnedHandle out_read, out_write, err_read, err_write;
    if (auto made = make_pipe(out_read, out_write); !made) return std::unexpected(made.error());
    if (auto made = make_pipe(err_read, err_write); !made) return std::unexpected(made.error());
    // Reading the NUL device gives end of file at once, so a child that reads its input does not
    // wait.
    OwnedHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_input) return std::unexpected(last_os_error_text());

    ProcessOutput output;
    // Standard error is drained beside standard output, so that a child that fills one pipe
    // while the service waits on the other cannot stall both.
    DWORD err_read_error = ERROR_SUCCESS;
    std::thread err_reader;
    try {
      // The thread captures `output` and err_read_error by reference; both are read only after the
      // join. Thread creation may throw std::system_error, which becomes the error text.
      err_reader = std::thread([&] { err_read_error = read_all(err_read.get(), output.standard_error); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    // Joins on every return from here, early ones included; a std::thread destroyed while joinable
    // calls std::terminate.
    struct Joiner {
      std::thread& t;
      ~Joiner() {
        if (t.joinable()) t.join();
      }
    } joiner{err_reader};

    OwnedHandle process;
    {
      std::lock_guard lock(process_creation_mutex());
      auto started = start(*line, null_input.get(), out_write.get(), err_write.get());
      // Only the child may hold the writing ends now, so the reads end when it does.
      out_write.reset();
      err_write.reset();
      null_input.reset();
      // The reader's write end is already closed here, so it sees a broken pipe at once and the
      // join in Joiner returns.
      if (!started) return std::unexpected(started.error());
      process = std::move(*started);
    }
    // Standard output is drained here until the child closes it; err_read_error is looked at only
    // after the join.
    const DWORD out_read_error = read_all(out_read.get(), output.standard_output);
    err_reader.join();
    if (out_read_error != ERROR_SUCCESS) return std::unexpected(os_error_text(out_read_error));
    if (err_read_error != ERROR_SUCCESS) return std::unexpected(os_error_text(err_read_error));
    DWORD code = 0;
    // The streams may close before the child exits, so the wait is still needed before the exit
    // code is final.
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.get(), &code))
      return std::unexpected(last_os_error_text());
    output.exit_code = code;
    return output;
  }

 private:
  static std::expected<OwnedHandle, std::string> start(const std::string& line, HANDLE input, HANDLE output,
                                                       HANDLE error) {
    // The same three handles are marked inheritable and given as the handle list, so the child
    // inherits only these although bInheritHandles is TRUE.
    HANDLE inherited[] = {input, output, error};
    for (HANDLE h : inherited)
      if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return std::unexpected(last_os_error_text());
    AttributeList attributes(1);
    if (attributes.get() == nullptr ||
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
      return std::unexpected(last_os_error_text());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    startup.lpAttributeList = attributes.get();

    // CreateProcessW may write into its command-line buffer, so it gets a modifiable wide copy.
    std::wstring command_line = utf8_to_wide(line);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &startup.StartupInfo, &info))
      return std::unexpected(last_os_error_text());
    // Only the process handle is kept; the thread handle is closed at once.
    CloseHandle(info.hThread);
    return OwnedHandle(info.hProcess);
  }
};

}  // namespace

ProcessRunner& system_process_runner() {
  // One runner, created on first use and shared by every caller.
  static Win32ProcessRunner runner;
  return runner;
}

std::mutex& process_creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace kolva
