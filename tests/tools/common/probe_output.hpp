// Output of the test programs that run one library operation for a Wine test: whatever they print
// goes out at once, and the log lines the operation wrote are printed as
// "log <LEVEL> <target> <message>", one per line, for the test to compare.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace kolva::probe {

inline void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A probe that ends with a failure says why, in one line on standard error, and returns `code`.
inline int refuse(std::string_view probe, std::string_view why, int code = 2) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(probe.size()), probe.data(),
               static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  return code;
}

inline const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "ERROR";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::info:
      return "INFO";
    case LogLevel::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

// Collects the log lines of every thread from construction on; print() writes them out in order.
class LogLines {
 public:
  LogLines() {
    set_log_observer([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string("log ") + level_name(r.level) + " " + std::string(r.target) + " " +
                       std::string(r.message) + "\n");
    });
  }
  ~LogLines() { set_log_observer({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  void print() {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      out(line);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kolva::probe
