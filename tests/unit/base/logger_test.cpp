#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "support/log_capture.hpp"

namespace kolva {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

constexpr std::string_view kHelper = "kolva_helper";
constexpr std::string_view kLib = "kolva_helper_lib::pipe_server";
constexpr std::string_view kTun = "kolva_helper_lib::tun_ctrl::windows_impl";

struct FilterCase {
  const char* setting;
  LogLevel level;
  std::string_view target;
  std::string_view message;
  bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << '"' << c.setting << "\" level " << int(c.level) << ' ' << c.target << " \"" << c.message << '"';
}

class LogFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTable, DecidesLikeTheDirectives) {
  const FilterCase& c = GetParam();
  const LogFilter filter = LogFilter::parse(c.setting);
  EXPECT_EQ(filter.matches(c.level, c.target, c.message), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterTable,
    ::testing::Values(
        // The default: debug and above for every target.
        FilterCase{"debug", LogLevel::debug, kHelper, "m", true},
        FilterCase{"debug", LogLevel::error, kTun, "m", true},
        FilterCase{"debug", LogLevel::trace, kHelper, "m", false},
        // Level names in any letter case.
        FilterCase{"INFO", LogLevel::info, kHelper, "m", true},
        FilterCase{"INFO", LogLevel::debug, kHelper, "m", false},
        FilterCase{"wArN", LogLevel::warn, kLib, "m", true},
        FilterCase{"wArN", LogLevel::info, kLib, "m", false},
        FilterCase{"Trace", LogLevel::trace, kLib, "m", true},
        FilterCase{"error", LogLevel::warn, kLib, "m", false},
        // off lets nothing through, not even errors.
        FilterCase{"off", LogLevel::error, kHelper, "m", false},
        FilterCase{"OFF", LogLevel::error, kTun, "m", false},
        // No directive at all (empty, blanks, only broken ones): errors only.
        FilterCase{"", LogLevel::error, kHelper, "m", true},
        FilterCase{"", LogLevel::warn, kHelper, "m", false},
        FilterCase{" , ,", LogLevel::warn, kHelper, "m", false},
        FilterCase{"kolva_helper=loud", LogLevel::error, kHelper, "m", true},
        FilterCase{"kolva_helper=loud", LogLevel::warn, kHelper, "m", false},
        // A target prefix alone: every level for targets that start with it, nothing for others.
        FilterCase{"kolva_helper_lib::tun_ctrl", LogLevel::trace, kTun, "m", true},
        FilterCase{"kolva_helper_lib::tun_ctrl", LogLevel::error, kLib, "m", false},
        FilterCase{"kolva_helper_lib::tun_ctrl=", LogLevel::trace, kTun, "m", true},
        // The prefix is compared as text, not by path segments.
        FilterCase{"kolva_helper=warn", LogLevel::warn, kTun, "m", true},
        FilterCase{"kolva_helper=warn", LogLevel::info, kTun, "m", false},
        // prefix=level, with a default beside it.
        FilterCase{"warn,kolva_helper_lib=info", LogLevel::info, kLib, "m", true},
        FilterCase{"warn,kolva_helper_lib=info", LogLevel::debug, kLib, "m", false},
        FilterCase{"warn,kolva_helper_lib=info", LogLevel::info, kHelper, "m", false},
        FilterCase{"warn,kolva_helper_lib=info", LogLevel::warn, kHelper, "m", true},
        FilterCase{"kolva_helper_lib=DEBUG", LogLevel::debug, kLib, "m", true},
        // The longest matching prefix wins, wherever it stands in the list.
        FilterCase{"kolva_helper_lib::tun_ctrl=trace,kolva_helper_lib=error", LogLevel::trace, kTun, "m",
                   true},
        FilterCase{"kolva_helper_lib::tun_ctrl=trace,kolva_helper_lib=error", LogLevel::warn, kLib, "m",
                   false},
        FilterCase{"kolva_helper_lib=trace,kolva_helper_lib::tun_ctrl=off", LogLevel::error, kTun, "m",
                   false},
        FilterCase{"kolva_helper_lib=trace,kolva_helper_lib::tun_ctrl=off", LogLevel::trace, kLib, "m", true},
        // Of two directives for the same name the later one counts.
        FilterCase{"info,trace", LogLevel::trace, kHelper, "m", true},
        FilterCase{"trace,info", LogLevel::trace, kHelper, "m", false},
        FilterCase{"kolva_helper=trace,kolva_helper=warn", LogLevel::info, kHelper, "m", false},
        // Blanks around directives and after "=" are trimmed, Unicode blanks included.
        FilterCase{" info , kolva_helper_lib= debug ", LogLevel::debug, kLib, "m", true},
        FilterCase{"\u00a0info\u3000", LogLevel::info, kHelper, "m", true},
        FilterCase{"\u00a0info\u3000", LogLevel::debug, kHelper, "m", false},
        // A byte that starts no UTF-8 sequence is never a blank, whatever follows it.
        FilterCase{"\xC2 info", LogLevel::info, kHelper, "m", false},
        FilterCase{"\xC2 info", LogLevel::error, kHelper, "m", false},
        // Broken directives are dropped, the others stay.
        FilterCase{"info,kolva_helper=loud", LogLevel::info, kHelper, "m", true},
        FilterCase{"info,kolva_helper=loud", LogLevel::debug, kHelper, "m", false},
        FilterCase{"a=b=c,warn", LogLevel::warn, kHelper, "m", true},
        FilterCase{"a=b=c,warn", LogLevel::info, kHelper, "m", false},
        // The regular expression: a match anywhere in the message.
        FilterCase{"debug/tun_up", LogLevel::info, kTun, "[tun_ctrl] tun_up: starting xray", true},
        FilterCase{"debug/tun_up", LogLevel::info, kTun, "[tun_ctrl] tun_down", false},
        FilterCase{"debug/^\\[service\\]", LogLevel::info, kHelper, "[service] installing", true},
        FilterCase{"debug/^\\[service\\]", LogLevel::info, kHelper, "x [service]", false},
        FilterCase{"info/tun_up", LogLevel::debug, kTun, "tun_up", false},
        // A pattern without directives: errors only, and still filtered by the pattern.
        FilterCase{"/xray", LogLevel::error, kTun, "xray exited", true},
        FilterCase{"/xray", LogLevel::error, kTun, "pipe closed", false},
        // A pattern that does not compile filters nothing.
        FilterCase{"debug/(", LogLevel::debug, kHelper, "anything", true},
        // More than one "/": the whole text is dropped.
        FilterCase{"trace/a/b", LogLevel::warn, kHelper, "a", false},
        FilterCase{"trace/a/b", LogLevel::error, kHelper, "zzz", true}));

TEST(LogFilter, EnabledIgnoresThePatternSoFormattingIsNotSkippedWrongly) {
  const LogFilter filter = LogFilter::parse("info/never-matches");
  EXPECT_TRUE(filter.enabled(LogLevel::info, kHelper));
  EXPECT_FALSE(filter.matches(LogLevel::info, kHelper, "other"));
  EXPECT_FALSE(filter.enabled(LogLevel::debug, kHelper));
}

TEST(LogStyle, OnlyExactAlwaysAndNeverAreTaken) {
  EXPECT_EQ(parse_log_style(std::nullopt), LogStyle::automatic);
  EXPECT_EQ(parse_log_style("always"), LogStyle::always);
  EXPECT_EQ(parse_log_style("never"), LogStyle::never);
  EXPECT_EQ(parse_log_style("auto"), LogStyle::automatic);
  EXPECT_EQ(parse_log_style("Always"), LogStyle::automatic);
  EXPECT_EQ(parse_log_style(""), LogStyle::automatic);
}

struct LineCase {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  bool styled;
  std::string_view line;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.line;
}

class LogLineShape : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineShape, IsByteExact) {
  const LineCase& c = GetParam();
  EXPECT_EQ(format_log_line(c.level, c.target, c.message, c.time, c.styled), c.line);
}

// A leap day, one millisecond before midnight UTC: the fraction is cut, not rounded.
const std::chrono::system_clock::time_point kLeapDay =
    sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms;
const std::chrono::system_clock::time_point kEpoch{};

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineShape,
    ::testing::Values(
        LineCase{LogLevel::info, kHelper, "[kolva-helper] starting service dispatcher", kLeapDay, false,
                 "[2024-02-29T23:59:59Z INFO  kolva_helper] [kolva-helper] starting service dispatcher\n"},
        LineCase{LogLevel::warn, kTun, "[tun_ctrl] x", kLeapDay, false,
                 "[2024-02-29T23:59:59Z WARN  kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] x\n"},
        LineCase{LogLevel::error, kLib, "e", kEpoch, false,
                 "[1970-01-01T00:00:00Z ERROR kolva_helper_lib::pipe_server] e\n"},
        LineCase{LogLevel::debug, kHelper, "", kEpoch + 1s, false,
                 "[1970-01-01T00:00:01Z DEBUG kolva_helper] \n"},
        LineCase{LogLevel::trace, kHelper, "stop requested — shutting down", kEpoch, false,
                 "[1970-01-01T00:00:00Z TRACE kolva_helper] stop requested — shutting down\n"},
        // Styled: the level in its colour (padding inside the colour), the brackets dimmed.
        LineCase{
            LogLevel::info, kHelper, "m", kEpoch, true,
            "\x1b[90m[\x1b[0m1970-01-01T00:00:00Z \x1b[32mINFO \x1b[0m kolva_helper\x1b[90m]\x1b[0m m\n"},
        LineCase{LogLevel::error, kHelper, "m", kEpoch, true,
                 "\x1b[90m[\x1b[0m1970-01-01T00:00:00Z \x1b[1m\x1b[31mERROR\x1b[0m "
                 "kolva_helper\x1b[90m]\x1b[0m m\n"},
        LineCase{
            LogLevel::warn, kHelper, "m", kEpoch, true,
            "\x1b[90m[\x1b[0m1970-01-01T00:00:00Z \x1b[33mWARN \x1b[0m kolva_helper\x1b[90m]\x1b[0m m\n"}));

TEST(LogLineShape, UsesUtcWhateverTheLocalZone) {
  // system_clock counts from the UTC epoch; a local zone must not shift the printed time.
  const auto time = sys_days{std::chrono::year{2025} / 7 / 1} + 12h;
  EXPECT_EQ(format_log_line(LogLevel::info, kHelper, "m", time, false),
            "[2025-07-01T12:00:00Z INFO  kolva_helper] m\n");
}

class CollectingOutput final : public LogOutput {
 public:
  explicit CollectingOutput(std::vector<std::string>& lines) : lines_(lines) {}
  void write_line(std::string_view line) noexcept override { lines_.emplace_back(line); }

 private:
  std::vector<std::string>& lines_;
};

TEST(Logger, WritesOnlyWhatItsFilterLetsThrough) {
  std::vector<std::string> lines;
  Logger logger(LogFilter::parse("info,kolva_helper_lib=warn/keep"), false,
                std::make_unique<CollectingOutput>(lines));
  logger.log(LogLevel::info, kHelper, "keep 1");
  logger.log(LogLevel::info, kHelper, "drop");
  logger.log(LogLevel::info, kLib, "keep 2");
  logger.log(LogLevel::warn, kLib, "keep 3");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO  kolva_helper] keep 1\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" WARN  kolva_helper_lib::pipe_server] keep 3\n")) << lines[1];
}

TEST(Logger, WithoutOutputWritesNothingAndDoesNotFail) {
  Logger logger(LogFilter::parse("trace"), false, nullptr);
  logger.log(LogLevel::error, kHelper, "nowhere");
}

// An output that hands a line over one byte at a time, as a pipe or console might: only the
// logger's own serialisation keeps lines of different threads apart.
class BytewiseOutput final : public LogOutput {
 public:
  void write_line(std::string_view line) noexcept override {
    for (const char c : line) {
      {
        std::lock_guard lock(mutex_);
        text_ += c;
      }
      std::this_thread::yield();
    }
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

TEST(Logger, KeepsLinesOfManyThreadsWholeEvenOnAnOutputThatWritesPiecewise) {
  auto output = std::make_unique<BytewiseOutput>();
  const BytewiseOutput& written = *output;
  Logger logger(LogFilter::parse("debug"), false, std::move(output));
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          logger.log(LogLevel::info, kHelper, std::string(40, char('a' + t)));
      });
    }
  }
  const std::regex line_shape("\\[[^\\]]+ INFO  kolva_helper\\] (a{40}|b{40}|c{40}|d{40})");
  std::istringstream lines(written.text());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    ASSERT_TRUE(std::regex_match(line, line_shape)) << line;
  EXPECT_EQ(count, kThreads * kLines);
}

// Unit tests never install a logger, so these see the state before installation.
TEST(ProcessLogger, BeforeInstallationTheObserverSeesDebugAndAbove) {
  testing::LogCapture capture;
  log_info(kHelper, "[kolva-helper] {} {}", "value", 7);
  log_debug(kLib, "debug line");
  log_trace(kLib, "trace line");
  EXPECT_FALSE(log_enabled(LogLevel::trace, kLib));
  EXPECT_EQ(capture.lines(), (std::vector<testing::CapturedLine>{
                                 {LogLevel::info, std::string(kHelper), "[kolva-helper] value 7"},
                                 {LogLevel::debug, std::string(kLib), "debug line"},
                             }));
}

TEST(ProcessLogger, WintunMessagesCarryThePrefixAndTheDriverLevel) {
  testing::LogCapture capture;
  log_wintun_message(LogLevel::warn, kTun, "Failed to setup adapter (Code 0x00000005)");
  EXPECT_TRUE(capture.contains(LogLevel::warn, kTun, "WinTun: Failed to setup adapter (Code 0x00000005)"));
}

TEST(ProcessLogger, RemovedObserverSeesNothingMore) {
  std::vector<std::string> seen;
  set_log_observer([&](const LogRecord& r) { seen.emplace_back(r.message); });
  log_error(kHelper, "one");
  set_log_observer({});
  log_error(kHelper, "two");
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace kolva
