// The one process-wide logger behind the calls of base/log.hpp: its filter (from "RUST_LOG"), its
// style, the line format and the output, set up once at process start; and the observer through
// which unit tests see what a module logged. Until a logger is installed, the observer still sees
// the lines that the default filter ("debug") lets through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace kolva {

// The most verbose level a filter directive lets through; off lets nothing through.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The filter text of "RUST_LOG": comma-separated directives, each a level name (any letter case,
// "off" included) that sets the default, a target prefix that enables every level for targets
// starting with it, or "prefix=level"; the longest matching prefix decides. After a "/" may come
// a regular expression that the message must contain a match of. Directives that do not parse
// are dropped; with no directive left only errors pass.
class LogFilter {
 public:
  static LogFilter parse(std::string_view setting);

  // Level and target only: enough to decide whether formatting the message is worth it.
  bool enabled(LogLevel level, std::string_view target) const noexcept;
  // The whole decision, including the regular expression.
  bool matches(LogLevel level, std::string_view target, std::string_view message) const noexcept;

 private:
  struct Directive {
    std::optional<std::string> name;
    LevelFilter level;
  };
  struct MessagePattern;
  std::vector<Directive> directives_;  // shortest name first
  std::shared_ptr<const MessagePattern> message_pattern_;
};

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

// "RUST_LOG_STYLE": "always" and "never" are taken as they are; anything else, or no value,
// leaves the choice to the output (automatic).
enum class LogStyle : std::uint8_t { automatic, always, never };
LogStyle parse_log_style(const std::optional<std::string>& text) noexcept;

// One whole line as it goes to the output: "[2024-05-01T12:00:00Z INFO  target] message\n".
// `styled` adds the terminal colour codes for the level and the brackets.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point time, bool styled);

// Where the logger's lines go. write_line gets one whole line and writes it with one write;
// a failure is dropped.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void write_line(std::string_view line) noexcept = 0;
};

// The standard error stream, the output when the log file cannot be opened.
std::unique_ptr<LogOutput> make_stderr_log_output();
bool stderr_is_terminal() noexcept;

// A filter, a style and an output. Lines from many threads never interleave.
class Logger {
 public:
  Logger(LogFilter filter, bool styled, std::unique_ptr<LogOutput> output);

  const LogFilter& filter() const noexcept { return filter_; }
  // Formats and writes a line that the filter has already let through.
  void write(LogLevel level, std::string_view target, std::string_view message) noexcept;
  // Filters, then writes.
  void log(LogLevel level, std::string_view target, std::string_view message) noexcept;

 private:
  LogFilter filter_;
  bool styled_;
  std::mutex write_mutex_;
  std::unique_ptr<LogOutput> output_;
};

// Makes `logger` the process-wide logger. Only the first call counts: false (and the logger is
// dropped) when one is installed already. The installed logger lives until the process ends.
bool install_logger(std::unique_ptr<Logger> logger) noexcept;

// Sees every line that passes the filter, before it is written. Unit tests use it to look at
// what a module logged; pass an empty function to remove it.
struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};
using LogObserver = std::function<void(const LogRecord&)>;
void set_log_observer(LogObserver observer);

}  // namespace kolva
