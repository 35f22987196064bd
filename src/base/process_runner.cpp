#include "base/process_runner.hpp"

#include <fmt/format.h>

namespace kolva {
namespace {

void append_argument(std::string& line, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
  if (!quote) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote must not be escaped by backslashes that end the argument.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string exit_status_text(std::uint32_t exit_code) {
  if (exit_code & 0x80000000u) return fmt::format("exit code: {:#x}", exit_code);
  return fmt::format("exit code: {}", exit_code);
}

std::optional<std::string> windows_command_line(std::string_view program,
                                                const std::vector<std::string>& arguments) {
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) return std::nullopt;
  for (const std::string& arg : arguments)
    if (arg.find('\0') != std::string::npos) return std::nullopt;
  std::string line = "\"";
  line += program;
  line += '"';
  for (const std::string& arg : arguments) {
    line += ' ';
    append_argument(line, arg);
  }
  return line;
}

}  // namespace kolva
