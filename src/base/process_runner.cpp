/*
 * Renders exit codes for messages and builds a Windows command line from an argument list, leaving
 * the quoting of each argument to append_quoted_argument.
 */
#include "base/process_runner.hpp"

#include <fmt/format.h>

#include "base/command_line.hpp"

namespace kolva {

std::string exit_status_text(std::uint32_t exit_code) {
  // 3221225477 has its top bit set and prints as "exit code: 0xc0000005"; {:#x} adds the "0x".
  if (exit_code & 0x80000000u) return fmt::format("exit code: {:#x}", exit_code);
  return fmt::format("exit code: {}", exit_code);
}

std::optional<std::string> windows_command_line(std::string_view program,
                                                const std::vector<std::string>& arguments) {
  // The explicit length keeps the NUL inside the set of characters searched for.
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) return std::nullopt;
  for (const std::string& arg : arguments)
    if (arg.find('\0') != std::string::npos) return std::nullopt;
  std::string line = "\"";
  line += program;
  line += '"';
  for (const std::string& arg : arguments) {
    line += ' ';
    // Plain arguments go as they are; an empty one or "a b" goes through the quoting.
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos)
      append_quoted_argument(line, arg);
    else
      line += arg;
  }
  return line;
}

}  // namespace kolva
