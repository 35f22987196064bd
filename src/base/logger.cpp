/*
 * Decides which log lines pass and writes them. LogFilter::parse turns the setting into directives
 * sorted by name length plus an optional compiled message pattern; enabled lets the longest
 * matching target prefix decide, and matches adds the pattern search. log_message reads the
 * installed logger through an atomic pointer, falls back to a static "debug" filter while none is
 * installed, shows each passing line to the observer under its mutex, then hands it to the
 * logger's write. install_logger keeps only the first logger and never frees it, and write formats
 * outside its lock but writes each line whole under it.
 */
#include "base/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/log_regex.hpp"
#include "base/utf8_text.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kolva {

struct LogFilter::MessagePattern {
  LogRegex regex;
};

namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece, so
// there is always one more piece than separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Only A to Z are folded, byte by byte, and std::ranges::equal also needs equal lengths: "Warn"
// equals "WARN", but "warning" does not.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Position i stands for the value i + 1, which both level_name and parse_level_filter rely on.
constexpr std::string_view kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::string_view level_name(LogLevel level) {
  // A level of 0 wraps to the largest size_t and any value past the table is out of range; both
  // get a five-character placeholder that keeps the column width.
  const auto index = static_cast<std::size_t>(level) - 1;
  return index < std::size(kLevelNames) ? kLevelNames[index] : "?????";
}

// Terminal styling: the level in its colour, the brackets of the header dimmed.
constexpr std::string_view kStyleReset = "\x1b[0m";
constexpr std::string_view kStyleSubtle = "\x1b[90m";

std::string_view level_style(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "\x1b[1m\x1b[31m";
    case LogLevel::warn:
      return "\x1b[33m";
    case LogLevel::info:
      return "\x1b[32m";
    case LogLevel::debug:
      return "\x1b[34m";
    case LogLevel::trace:
      return "\x1b[36m";
  }
  return "";
}

// floor cuts to whole seconds before the split into a day and the time within it, so 86399.7 s
// after the epoch prints as 1970-01-01T23:59:59Z; floor also keeps times before 1970 on the right
// day.
std::string format_utc_seconds(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds_since_epoch = floor<seconds>(time);
  const auto day = floor<days>(seconds_since_epoch);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds_since_epoch - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

class StderrLogOutput final : public LogOutput {
 public:
  // Flushing after each line puts it on the stream at once instead of leaving it in the stdio
  // buffer.
  void write_line(std::string_view line) noexcept override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

// Null until install_logger succeeds; nothing resets it afterwards.
std::atomic<Logger*>& installed_logger() {
  static std::atomic<Logger*> logger{nullptr};
  return logger;
}

// Before a logger is installed the "debug" default applies, so trace lines are dropped even for
// the observer.
const LogFilter& current_filter(const Logger* logger) {
  if (logger != nullptr) return logger->filter();
  static const LogFilter default_filter = LogFilter::parse("debug");
  return default_filter;
}

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
LogObserver& observer() {
  static LogObserver o;
  return o;
}
// Lets log_message skip the mutex when no observer is set; the mutex guards both the function and
// each call of it.
std::atomic<bool>& observer_present() {
  static std::atomic<bool> present{false};
  return present;
}

}  // namespace

// "off" gives 0 and each name its position plus one, in any letter case: "Info" gives info (3).
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
  if (equals_ignoring_ascii_case(text, "off")) return LevelFilter::off;
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (equals_ignoring_ascii_case(text, kLevelNames[i])) return static_cast<LevelFilter>(i + 1);
  }
  return std::nullopt;
}

LogFilter LogFilter::parse(std::string_view setting) {
  LogFilter filter;
  auto parts = split(setting, '/');
  // With no parts there are no directives, so the error-only default below applies and no pattern
  // is compiled.
  if (parts.size() > 2) parts = {};  // more than one "/": the whole text is dropped

  for (const std::string_view raw : parts.empty() ? std::vector<std::string_view>{} : split(parts[0], ',')) {
    // Trimming drops the empty directives left by ",," or a trailing comma.
    const std::string_view directive = trim_unicode_white_space(raw);
    if (directive.empty()) continue;
    // The name before "=" keeps any blank inside the directive: "foo =info" names the prefix "foo
    // ". Three or more fields drop the directive, as does an unknown level after "=".
    const auto fields = split(directive, '=');
    Directive parsed;
    if (fields.size() == 1) {
      if (const auto level = parse_level_filter(fields[0])) {
        parsed = {std::nullopt, *level};
      } else {
        parsed = {std::string(fields[0]), LevelFilter::trace};
      }
    } else if (fields.size() == 2) {
      const std::string_view level_text = trim_unicode_white_space(fields[1]);
      if (level_text.empty()) {
        parsed = {std::string(fields[0]), LevelFilter::trace};
      } else if (const auto level = parse_level_filter(level_text)) {
        parsed = {std::string(fields[0]), *level};
      } else {
        continue;
      }
    } else {
      continue;
    }
    // A later directive for the same name replaces the earlier one.
    const auto same =
        std::ranges::find_if(filter.directives_, [&](const Directive& d) { return d.name == parsed.name; });
    if (same != filter.directives_.end()) {
      *same = std::move(parsed);
    } else {
      filter.directives_.push_back(std::move(parsed));
    }
  }

  if (filter.directives_.empty()) {
    filter.directives_.push_back({std::nullopt, LevelFilter::error});
  } else {
    // A bare level counts as length 0 and so comes first; "info,a::b=warn,a=trace" sorts to the
    // default, "a", then "a::b".
    std::ranges::stable_sort(filter.directives_, std::less<>{},
                             [](const Directive& d) { return d.name ? d.name->size() : 0; });
  }

  if (parts.size() == 2) {
    // A pattern that does not compile, or that this matcher cannot run safely, filters nothing.
    if (auto compiled = LogRegex::compile(parts[1]))
      filter.message_pattern_ = std::make_shared<const MessagePattern>(MessagePattern{std::move(*compiled)});
  }
  return filter;
}

// Prefixes match byte by byte, so "a" also covers "ab". With "a=trace,a::b=warn", target "a::b::c"
// at info meets "a::b" first and fails, as info (3) is above warn (2). With no bare level and no
// matching prefix, nothing passes.
bool LogFilter::enabled(LogLevel level, std::string_view target) const noexcept {
  // The longest matching name decides; the list is sorted by name length.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (it->name && !target.starts_with(*it->name)) continue;
    // A level passes when its number is at most the directive's; off, at 0, lets no named level
    // through.
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(it->level);
  }
  return false;
}

bool LogFilter::matches(LogLevel level, std::string_view target, std::string_view message) const noexcept {
  // Level and target are checked first, so the pattern runs only on lines that would pass anyway.
  if (!enabled(level, target)) return false;
  if (!message_pattern_) return true;
  try {
    return message_pattern_->regex.search(message);
  } catch (const std::exception&) {
    return false;  // no memory for the matcher's scratch space: treat as no match
  }
}

LogStyle parse_log_style(const std::optional<std::string>& text) noexcept {
  // An empty optional compares unequal to both words, and the comparison is case-sensitive, so
  // "Always" also gives automatic.
  if (text == "always") return LogStyle::always;
  if (text == "never") return LogStyle::never;
  return LogStyle::automatic;
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point time, bool styled) {
  const std::string timestamp = format_utc_seconds(time);
  // {:<5} pads the level to five characters, so "INFO " and "WARN " line up with "ERROR", "DEBUG"
  // and "TRACE".
  if (!styled) return fmt::format("[{} {:<5} {}] {}\n", timestamp, level_name(level), target, message);
  // Every coloured part is followed by a reset, so the colour never runs into the target or the
  // message.
  return fmt::format("{}[{}{} {}{:<5}{} {}{}]{} {}\n", kStyleSubtle, kStyleReset, timestamp,
                     level_style(level), level_name(level), kStyleReset, target, kStyleSubtle, kStyleReset,
                     message);
}

std::unique_ptr<LogOutput> make_stderr_log_output() {
  return std::make_unique<StderrLogOutput>();
}

bool stderr_is_terminal() noexcept {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

Logger::Logger(LogFilter filter, bool styled, std::unique_ptr<LogOutput> output)
    : filter_(std::move(filter)), styled_(styled), output_(std::move(output)) {}

void Logger::write(LogLevel level, std::string_view target, std::string_view message) noexcept {
  // A logger made with no output drops every line.
  if (!output_) return;
  try {
    // Formatting happens before the lock, so the lock covers only the write; the time stamp is the
    // moment of writing, not of the call.
    const std::string line =
        format_log_line(level, target, message, std::chrono::system_clock::now(), styled_);
    std::lock_guard lock(write_mutex_);
    output_->write_line(line);
  } catch (...) {
    // Out of memory while building the line: it is lost.
  }
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) noexcept {
  // Unlike log_message, this path does not show the line to the observer.
  if (filter_.matches(level, target, message)) write(level, target, message);
}

bool install_logger(std::unique_ptr<Logger> logger) noexcept {
  Logger* expected = nullptr;
  // The exchange succeeds only while the pointer is null; on failure `logger` still owns the
  // object and destroys it on return.
  if (!installed_logger().compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel))
    return false;
  static_cast<void>(logger.release());  // owned by the process from now on
  return true;
}

bool log_enabled(LogLevel level, std::string_view target) noexcept {
  // Only level and target are checked: a message pattern may still drop the line in log_message.
  return current_filter(installed_logger().load(std::memory_order_acquire)).enabled(level, target);
}

void log_message(LogLevel level, std::string_view target, std::string_view message) noexcept {
  // Loaded once, so the filter used and the logger written to are the same even if one is
  // installed meanwhile.
  Logger* logger = installed_logger().load(std::memory_order_acquire);
  if (!current_filter(logger).matches(level, target, message)) return;
  if (observer_present().load(std::memory_order_acquire)) {
    std::lock_guard lock(observer_mutex());
    // Checked again under the lock, since the observer may have been removed after the flag was
    // read.
    if (observer()) {
      try {
        observer()(LogRecord{level, target, message});
      } catch (...) {
        // An observer that fails loses its line; logging goes on.
      }
    }
  }
  // The observer sees the line before it is written.
  if (logger != nullptr) logger->write(level, target, message);
}

void set_log_observer(LogObserver o) {
  std::lock_guard lock(observer_mutex());
  // Flag and function change together under the lock; a reader that sees a stale true finds the
  // function empty and skips it.
  observer_present().store(static_cast<bool>(o), std::memory_order_release);
  observer() = std::move(o);
}

void log_wintun_message(LogLevel level, std::string_view target, std::string_view message) noexcept {
  // The message goes through log_at with a "WinTun: " prefix.
  log_at(level, target, "WinTun: {}", message);
}

}  // namespace kolva
