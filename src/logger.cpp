// Placeholder logger: every line to standard error. The real filter, line format and file
// output replace this.
#include "logger.hpp"

#include <cstdio>
#include <mutex>

namespace kolva {
namespace {
std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
LogObserver& observer() {
  static LogObserver o;
  return o;
}
}  // namespace

bool log_enabled(LogLevel level, std::string_view) noexcept {
  return level <= LogLevel::debug;
}

void log_message(LogLevel level, std::string_view target, std::string_view message) noexcept {
  if (!log_enabled(level, target)) return;
  std::lock_guard lock(observer_mutex());
  if (observer()) observer()(LogRecord{level, target, message});
}

void set_log_observer(LogObserver o) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(o);
}

}  // namespace kolva
