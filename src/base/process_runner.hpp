// Runs another program to its end and collects what it printed. Used for the system's own tools
// (netsh, taskkill, PowerShell).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolva {

struct ProcessOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;  // raw bytes
  std::string standard_error;   // raw bytes
  bool operator==(const ProcessOutput&) const = default;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts `program` (a bare name is searched as the platform's process creation searches it: the
  // executable's own folder first) with `arguments`, an empty standard input and both output
  // streams captured, and waits for its end without a time limit. The error is the reason it could
  // not be started or waited for, as "<system message> (os error N)".
  virtual std::expected<ProcessOutput, std::string> run(std::string_view program,
                                                        const std::vector<std::string>& arguments) = 0;
};

// "exit code: N", or "exit code: 0x..." in lower-case hexadecimal when the top bit is set (the
// NTSTATUS of a crash, such as 0xc0000005).
std::string exit_status_text(std::uint32_t exit_code);

// The command line that passes `arguments` unchanged to a program that splits its command line by
// the usual Windows rules: the program in double quotes, then each argument, quoted when it is
// empty or holds a blank, tab or double quote, with backslashes doubled before a quote. Nothing
// when no such line exists: a NUL anywhere would end it early, and a double quote in the
// program's name (which no file name holds) would make the system start another program.
std::optional<std::string> windows_command_line(std::string_view program,
                                                const std::vector<std::string>& arguments);

#ifdef _WIN32
ProcessRunner& system_process_runner();

// Held by whoever makes handles inheritable and creates a process, so that no child started by
// another thread at that moment inherits handles meant for someone else's child.
std::mutex& process_creation_mutex();
#endif

}  // namespace kolva
