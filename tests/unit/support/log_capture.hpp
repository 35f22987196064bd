// Collects what the code under test logs, for assertions on exact lines.
#pragma once

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.hpp"

namespace kolva::testing {

// One captured log record; the defaulted equality lets tests compare whole lists with EXPECT_EQ.
struct CapturedLine {
  LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const CapturedLine&) const = default;
};

// GoogleTest finds this by argument-dependent lookup to print lines in failure messages; the level
// shows as its integer value.
inline void PrintTo(const CapturedLine& l, std::ostream* os) {
  *os << static_cast<int>(l.level) << " " << l.target << " " << l.message;
}

// Builds the expected lines of one level under one target:
//   constexpr LineBuilder warn{LogLevel::warn, kTarget};  ...  warn("[module] text")
struct LineBuilder {
  LogLevel level;
  std::string_view target;
  CapturedLine operator()(std::string message) const {
    return {level, std::string(target), std::move(message)};
  }
};

class LogCapture {
 public:
  // The observer holds this object's address, so the capture must stay in place; copying and
  // assignment are deleted for that reason.
  LogCapture() {
    set_log_observer([this](const LogRecord& r) {
      // Appends and every reader share one mutex, so lines can arrive from any thread while a test
      // reads them.
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  // Resets the observer to an empty function so no record reaches this object after it is
  // destroyed.
  ~LogCapture() { set_log_observer({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      out.push_back(l.message);
    return out;
  }
  // True only when one line matches level, target and message exactly, with no substring matching.
  bool contains(LogLevel level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const CapturedLine& l) {
      return l.level == level && l.target == target && l.message == message;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

}  // namespace kolva::testing
