// The one process-wide logger. Every module logs through log_error/log_warn/log_info/log_debug
// with its target (a module path such as "kolva_helper_lib::tun_ctrl::windows_impl") and an fmt
// message. Formatting is skipped when the filter drops the line.
//
// Until a logger is installed (once, at process start) nothing is written anywhere; the observer
// still sees the lines that the default filter ("debug") lets through, which is what unit tests use.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolva {

enum class LogLevel : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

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

// True when a line of this level and target would pass the installed filter.
bool log_enabled(LogLevel level, std::string_view target) noexcept;

// Writes one line (if the filter lets it through). Never throws; a failed write is dropped.
void log_message(LogLevel level, std::string_view target, std::string_view message) noexcept;

// Sees every line that passes the filter, before it is written. Unit tests use it to look at
// what a module logged; pass an empty function to remove it.
struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};
using LogObserver = std::function<void(const LogRecord&)>;
void set_log_observer(LogObserver observer);

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  try {
    log_message(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::trace, target, format, std::forward<Args>(args)...);
}

// A message of the Wintun driver, logged at the driver's level under the target of the module
// that registered the driver's logger.
void log_wintun_message(LogLevel level, std::string_view target, std::string_view message) noexcept;

}  // namespace kolva
