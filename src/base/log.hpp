// The calls every module logs through: log_error/log_warn/log_info/log_debug/log_trace with its
// target (one of base/log_targets.hpp) and an fmt message. Formatting is skipped when the filter
// drops the line. Until the process-wide logger is installed (once, at process start:
// base/logger.hpp) nothing is written anywhere.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace kolva {

enum class LogLevel : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// True when a line of this level and target would pass the installed filter.
bool log_enabled(LogLevel level, std::string_view target) noexcept;

// Writes one line (if the filter lets it through). Never throws; a failed write is dropped.
void log_message(LogLevel level, std::string_view target, std::string_view message) noexcept;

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
