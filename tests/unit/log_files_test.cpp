/*
 * Tests the log-file helpers on real files in a fresh temporary folder per test: pruning by
 * last-write age, rotation to a ".log.1" neighbour, choice and creation of the log directory, and
 * service-log preparation with its fall-back. Further tests cover the append writer, whole lines
 * from many threads through Logger, and the process-wide start-up. init_process_logger installs a
 * single logger for the process, so start-up runs inside EXPECT_EXIT children that set
 * ProgramData, RUST_LOG and RUST_LOG_STYLE and then read back the file or standard error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_files.hpp"
#include "logger.hpp"

namespace kolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 3 × 1024 × 1024 bytes; the rotation tests use it as the size that kLogRotateSize rotates at.
constexpr std::uintmax_t kLimit = 3'145'728;

// A fresh folder of real files for each test, removed afterwards.
class LogFilesTest : public ::testing::Test {
 protected:
  // The process id plus a counter keep folders distinct across parallel processes and successive
  // tests; remove_all clears anything a crashed run left behind.
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("kolva_log_files_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The error_code overload, so a failed cleanup cannot throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A file of `size` bytes, optionally last written `age` before `now`.
  static fs::path make_file(const fs::path& path, std::uintmax_t size = 1) {
    // Writes at most 16 bytes and then resizes to the exact size, so a file of kLimit bytes needs
    // no 3 MiB buffer.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(std::min<std::uintmax_t>(size, 16), 'x');
    fs::resize_file(path, size);
    return path;
  }
  static void set_age(const fs::path& path, fs::file_time_type now, fs::file_time_type::duration age) {
    // A negative age puts the write time in the future.
    fs::last_write_time(path, now - age);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
};

// A whole number of seconds, so that ages set from it are exact.
fs::file_time_type whole_second_now() {
  // Flooring makes now − 172800 s land on a whole second, so the boundary cases compare exactly.
  return std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
}

// kLogMaxAge is 172800 s (48 h) here. A file exactly that old stays, and one 1 ns older goes, so
// only an age strictly above the limit deletes. Future times count as young.
TEST_F(LogFilesTest, PruneDeletesOnlyFilesOlderThanTheLimit) {
  const fs::path dir = root_ / "logs";
  const auto now = whole_second_now();
  struct {
    const char* name;
    fs::file_time_type::duration age;
    bool stays;
  } const cases[] = {
      {"exactly-48h.log", 172800s, true},
      {"48h-and-1s.log", 172801s, false},
      {"48h-and-1ns.log", 172800s + 1ns, false},
      {"1s-short.log", 172799s, true},
      {"written-now.log", 0s, true},
      {"future.log", -1h, true},
      {"far-future.log", -24h * 365, true},
      {"very-old.log", 24h * 3650, false},
  };
  for (const auto& c : cases)
    set_age(make_file(dir / c.name), now, c.age);

  prune_old_logs(dir, kLogMaxAge, now);

  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
}

// Name and extension play no part: every regular file past the limit goes, including ones with a
// leading dot.
TEST_F(LogFilesTest, PruneCountsEveryRegularFileWhateverItsName) {
  const fs::path dir = root_ / "logs";
  const auto now = whole_second_now();
  const char* names[] = {"kolva-helper.log", "kolva-helper.log.1", "kolva-xray.log", "kolva-xray.log.1",
                         "notes.txt",        "no-extension",       ".hidden"};
  for (const char* name : names)
    set_age(make_file(dir / name), now, 172801s);

  prune_old_logs(dir, kLogMaxAge, now);

  EXPECT_TRUE(fs::is_empty(dir));
}

// Only the folder's own entries are examined, so old subfolders and their contents survive.
TEST_F(LogFilesTest, PruneLeavesSubfoldersAndTheirFilesAlone) {
  const fs::path dir = root_ / "logs";
  const auto now = whole_second_now();
  const fs::path nested = make_file(dir / "archive" / "old.log");
  const fs::path deeper = make_file(dir / "archive" / "more" / "older.log");
  set_age(nested, now, 1000h);
  set_age(deeper, now, 1000h);
  set_age(dir / "archive" / "more", now, 1000h);
  set_age(dir / "archive", now, 1000h);

  prune_old_logs(dir, kLogMaxAge, now);

  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(deeper));
}

// Link targets decide the type: the link to an old file is deleted, the link to a folder is kept,
// and a dangling link, whose target has no status, is kept.
TEST_F(LogFilesTest, PruneFollowsLinksToDecideWhatIsAFile) {
  const fs::path dir = root_ / "logs";
  const auto now = whole_second_now();
  const fs::path target_file = make_file(root_ / "elsewhere" / "target.log");
  set_age(target_file, now, 1000h);
  fs::create_directories(dir);
  fs::create_symlink(target_file, dir / "link-to-file.log");
  fs::create_directory_symlink(root_ / "elsewhere", dir / "link-to-folder");
  fs::create_symlink(root_ / "missing", dir / "dangling.log");

  prune_old_logs(dir, kLogMaxAge, now);

  // The link is what gets deleted, never the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-file.log")));
  EXPECT_TRUE(fs::exists(target_file));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "link-to-folder")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "dangling.log")));
}

// Without a time argument, the current clock is used; 60 s inside either side of the limit is
// enough margin.
TEST_F(LogFilesTest, PruneWithTheSystemClockKeepsRecentFilesAndDropsOldOnes) {
  const fs::path dir = root_ / "logs";
  const auto now = fs::file_time_type::clock::now();
  set_age(make_file(dir / "recent.log"), now, 172800s - 60s);
  set_age(make_file(dir / "old.log"), now, 172801s);
  set_age(make_file(dir / "future.log"), now, -60s);

  prune_old_logs(dir, kLogMaxAge);

  EXPECT_TRUE(fs::exists(dir / "recent.log"));
  EXPECT_FALSE(fs::exists(dir / "old.log"));
  EXPECT_TRUE(fs::exists(dir / "future.log"));
}

// A missing path and a path that is a plain file are both ignored without throwing, and the file
// is not deleted.
TEST_F(LogFilesTest, PruneOfAMissingFolderDoesNothing) {
  prune_old_logs(root_ / "missing", kLogMaxAge);
  prune_old_logs(make_file(root_ / "plain-file"), kLogMaxAge);
  EXPECT_TRUE(fs::exists(root_ / "plain-file"));
}

// The last extension is replaced with ".log.1"; "notes.txt" becomes "notes.log.1", and a name with
// none gains ".log.1".
TEST(RotatedLogPath, ReplacesTheExtensionWithLog1) {
  EXPECT_EQ(rotated_log_path("/x/kolva-helper.log"), fs::path("/x/kolva-helper.log.1"));
  EXPECT_EQ(rotated_log_path("/x/kolva-xray.log"), fs::path("/x/kolva-xray.log.1"));
  EXPECT_EQ(rotated_log_path("/x/a.b.log"), fs::path("/x/a.b.log.1"));
  EXPECT_EQ(rotated_log_path("/x/notes.txt"), fs::path("/x/notes.log.1"));
  EXPECT_EQ(rotated_log_path("/x/no-extension"), fs::path("/x/no-extension.log.1"));
}

// Rotation triggers at a size of kLimit or more; kLimit − 1 stays where it is.
TEST_F(LogFilesTest, RotatesAtTheLimitAndNotBelowIt) {
  const fs::path at_limit = make_file(root_ / "at-limit.log", kLimit);
  const fs::path below = make_file(root_ / "below.log", kLimit - 1);

  rotate_log_if_large(at_limit, kLogRotateSize);
  rotate_log_if_large(below, kLogRotateSize);

  EXPECT_FALSE(fs::exists(at_limit));
  EXPECT_EQ(fs::file_size(root_ / "at-limit.log.1"), kLimit);
  EXPECT_EQ(fs::file_size(below), kLimit - 1);
  EXPECT_FALSE(fs::exists(root_ / "below.log.1"));
}

// An existing ".log.1" is overwritten by the rename.
TEST_F(LogFilesTest, RotationReplacesAnOlderRotatedFile) {
  const fs::path log = make_file(root_ / "kolva-helper.log", kLimit + 10);
  std::ofstream(root_ / "kolva-helper.log.1") << "older generation";

  rotate_log_if_large(log, kLogRotateSize);

  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(root_ / "kolva-helper.log.1"), kLimit + 10);
}

// A missing log creates nothing, not even an empty ".log.1".
TEST_F(LogFilesTest, RotationLeavesAMissingFileAlone) {
  rotate_log_if_large(root_ / "kolva-helper.log", kLogRotateSize);
  EXPECT_TRUE(fs::is_empty(root_));
}

// The size is read through the link, but it is the link that is renamed; the target file keeps its
// path and size.
TEST_F(LogFilesTest, RotationFollowsALinkForTheSizeAndMovesTheLink) {
  const fs::path big = make_file(root_ / "real" / "big.log", kLimit);
  fs::create_symlink(big, root_ / "kolva-helper.log");

  rotate_log_if_large(root_ / "kolva-helper.log", kLogRotateSize);

  EXPECT_TRUE(fs::is_symlink(root_ / "kolva-helper.log.1"));
  EXPECT_EQ(fs::file_size(big), kLimit);
}

// With no base, "C:\Windows\Temp" is used. A non-ASCII base is kept unchanged and compared as a
// UTF-8 path.
TEST(LogDirectory, JoinsTheBaseWithKolvaVpnAndLogs) {
  EXPECT_EQ(log_directory_under(std::nullopt), fs::path("C:\\Windows\\Temp") / "kolva-vpn" / "logs");
  EXPECT_EQ(log_directory_under("C:\\ProgramData"), fs::path("C:\\ProgramData") / "kolva-vpn" / "logs");
  EXPECT_EQ(log_directory_under("/data/\u0414\u0430\u043d\u043d\u044b\u0435"),
            fs::path(u8"/data/\u0414\u0430\u043d\u043d\u044b\u0435/kolva-vpn/logs"));
}

// Creates missing parents, and reports success again when the directory already exists.
TEST_F(LogFilesTest, CreatingTheLogDirectoryMakesParentsAndAcceptsAnExistingOne) {
  const fs::path dir = root_ / "ProgramData" / "kolva-vpn" / "logs";
  EXPECT_TRUE(create_log_directory(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(create_log_directory(dir));
}

// Preparation creates the directory, prunes old files, rotates a full log and returns the log
// path, while the fall-back stays untouched.
TEST_F(LogFilesTest, ServiceLogIsPreparedInTheLogDirectory) {
  const fs::path dir = log_directory_under((root_ / "ProgramData").string());
  const fs::path fallback = root_ / "Temp" / "kolva-helper.log";

  // First start: nothing there yet.
  EXPECT_EQ(prepare_service_log(dir, fallback), dir / "kolva-helper.log");
  EXPECT_TRUE(fs::is_directory(dir));

  // A later start: an old file is pruned, a full log is rotated.
  const auto now = fs::file_time_type::clock::now();
  set_age(make_file(dir / "kolva-xray.log.1"), now, 172801s);
  make_file(dir / "kolva-helper.log", kLimit);
  EXPECT_EQ(prepare_service_log(dir, fallback), dir / "kolva-helper.log");
  EXPECT_FALSE(fs::exists(dir / "kolva-xray.log.1"));
  EXPECT_FALSE(fs::exists(dir / "kolva-helper.log"));
  EXPECT_EQ(fs::file_size(dir / "kolva-helper.log.1"), kLimit);
  EXPECT_FALSE(fs::exists(fallback));
}

// Pruning comes before rotation: a full log untouched for over 48 h is deleted and never rotated.
TEST_F(LogFilesTest, AServiceLogLeftUnwrittenForTwoDaysStartsAfresh) {
  const fs::path dir = root_ / "logs";
  set_age(make_file(dir / "kolva-helper.log", kLimit), fs::file_time_type::clock::now(), 172801s);

  prepare_service_log(dir, root_ / "fallback.log");

  EXPECT_TRUE(fs::is_empty(dir));  // pruned, so there was nothing left to rotate
}

// A plain file blocking either level of the directory path makes preparation return the fall-back.
// The fall-back is rotated, but its folder is never pruned.
TEST_F(LogFilesTest, ServiceLogFallsBackWhenAPlainFileBlocksTheLogDirectory) {
  const auto now = fs::file_time_type::clock::now();
  const fs::path fallback_dir = root_ / "Temp";
  const fs::path fallback = fallback_dir / "kolva-helper.log";
  const fs::path old_neighbour = make_file(fallback_dir / "someone-else.log");
  set_age(old_neighbour, now, 1000h);

  // A plain file where a folder of the path should be, at either level.
  make_file(root_ / "A" / "kolva-vpn");
  make_file(root_ / "B" / "kolva-vpn" / "logs");
  for (const char* base : {"A", "B"}) {
    make_file(fallback, kLimit);
    EXPECT_EQ(prepare_service_log(log_directory_under((root_ / base).string()), fallback), fallback) << base;
    // The fall-back is rotated but its folder is never pruned.
    EXPECT_FALSE(fs::exists(fallback)) << base;
    EXPECT_EQ(fs::file_size(rotated_log_path(fallback)), kLimit) << base;
    EXPECT_TRUE(fs::exists(old_neighbour)) << base;
  }
}

// Opening appends to existing text; a missing parent folder gives nullptr rather than creating it.
TEST_F(LogFilesTest, OpenForAppendCreatesTheFileAndAppendsToWhatIsThere) {
  const fs::path fresh = root_ / "fresh.log";
  {
    auto out = open_log_for_append(fresh);
    ASSERT_NE(out, nullptr);
    out->write_line("one\n");
  }
  EXPECT_EQ(read(fresh), "one\n");

  std::ofstream(root_ / "existing.log") << "earlier\n";
  {
    auto out = open_log_for_append(root_ / "existing.log");
    ASSERT_NE(out, nullptr);
    out->write_line("later\n");
  }
  EXPECT_EQ(read(root_ / "existing.log"), "earlier\nlater\n");

  EXPECT_EQ(open_log_for_append(root_ / "missing-folder" / "x.log"), nullptr);
}

// The open writer follows the renamed file: "after\n" adds 6 bytes, giving kLimit + 6 in ".log.1".
TEST_F(LogFilesTest, AnOpenLogCanBeRotatedAndWritingGoesOnIntoTheMovedFile) {
  const fs::path log = make_file(root_ / "kolva-helper.log", kLimit);
  auto out = open_log_for_append(log);
  ASSERT_NE(out, nullptr);

  rotate_log_if_large(log, kLogRotateSize);
  out->write_line("after\n");

  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(root_ / "kolva-helper.log.1"), kLimit + 6);
}

// 8 threads × 200 lines must give 1600 distinct (thread, line) pairs, each on one line that
// matches the full shape. The level is padded to five characters, hence the two spaces after INFO.
TEST_F(LogFilesTest, ManyThreadsLoggingAtOnceWriteEveryLineWhole) {
  const fs::path log = root_ / "kolva-helper.log";
  Logger logger(LogFilter::parse("debug"), false, open_log_for_append(log));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(1000, 'p');  // long lines make torn writes likely if they can happen
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string target = "kolva_helper_lib::thread" + std::to_string(t);
        for (int i = 0; i < kLines; ++i)
          logger.log(LogLevel::info, target, std::to_string(t) + ":" + std::to_string(i) + " " + payload);
      });
    }
  }

  const std::regex shape(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  kolva_helper_lib::thread(\\d)\\] "
      "(\\d):(\\d+) p{1000}");
  std::istringstream lines(read(log));
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    // The thread number in the target must equal the one in the message, so no line mixes two
    // writers.
    ASSERT_EQ(m[1], m[2]);
    seen.emplace(std::stoi(m[2]), std::stoi(m[3]));
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

// The whole start-up runs in a child process, because it installs the one process-wide logger.
struct StartupCase {
  const char* rust_log;  // nullptr: not set
  // Same convention as rust_log: nullptr leaves RUST_LOG_STYLE unset.
  const char* rust_log_style;
  std::string expected_log;  // regular expression for the whole file
};

class ProcessLoggerStartup : public LogFilesTest, public ::testing::WithParamInterface<StartupCase> {};

// Names each case in gtest output by its RUST_LOG value.
void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << (c.rust_log ? c.rust_log : "(unset)");
}

// The child logs before installation, installs, changes RUST_LOG, then logs at info, debug and
// trace. Only the lines the filter lets through reach the file: the pre-installation error matches
// no case.
TEST_P(ProcessLoggerStartup, PreparesTheLogAndInstallsTheFilter) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  const StartupCase& c = GetParam();
  const fs::path dir = root_ / "ProgramData" / "kolva-vpn" / "logs";
  make_file(dir / "kolva-helper.log", kLimit);
  set_age(make_file(dir / "stale.log"), fs::file_time_type::clock::now(), 172801s);

  EXPECT_EXIT(
      {
        ::setenv("ProgramData", (root_ / "ProgramData").c_str(), 1);
        c.rust_log ? ::setenv("RUST_LOG", c.rust_log, 1) : ::unsetenv("RUST_LOG");
        c.rust_log_style ? ::setenv("RUST_LOG_STYLE", c.rust_log_style, 1) : ::unsetenv("RUST_LOG_STYLE");
        log_error("kolva_helper", "before installation");
        init_process_logger();
        ::setenv("RUST_LOG", "off", 1);  // read once: a later change does nothing
        log_info("kolva_helper", "[kolva-helper] starting service dispatcher");
        log_debug("kolva_helper_lib::tun_ctrl", "[tun_ctrl] debug line");
        log_trace("kolva_helper_lib::tun_ctrl", "[tun_ctrl] trace line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Installation prepares the service log: the stale file is pruned and the full log rotated
  // before the new file is written.
  EXPECT_FALSE(fs::exists(dir / "stale.log"));
  EXPECT_EQ(fs::file_size(dir / "kolva-helper.log.1"), kLimit);
  const std::string log = read(dir / "kolva-helper.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(c.expected_log))) << log;
}

// \S+Z matches the timestamp without fixing its digits.
const std::string kInfoLine =
    "\\[\\S+Z INFO  kolva_helper\\] \\[kolva-helper\\] starting service dispatcher\n";
const std::string kDebugLine = "\\[\\S+Z DEBUG kolva_helper_lib::tun_ctrl\\] \\[tun_ctrl\\] debug line\n";
const std::string kTraceLine = "\\[\\S+Z TRACE kolva_helper_lib::tun_ctrl\\] \\[tun_ctrl\\] trace line\n";

// Unset RUST_LOG passes info and debug but not trace; "info" passes only info; a non-UTF-8 value
// acts as unset; "kolva_helper_lib=trace" passes only that target's lines, dropping the
// kolva_helper info line; style "always" wraps the brackets and level in escape sequences.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessLoggerStartup,
    ::testing::Values(StartupCase{nullptr, nullptr, kInfoLine + kDebugLine},
                      StartupCase{"info", nullptr, kInfoLine},
                      // Not UTF-8: taken as unset.
                      StartupCase{"info\xff", "auto", kInfoLine + kDebugLine},
                      StartupCase{"kolva_helper_lib=trace", nullptr, kDebugLine + kTraceLine},
                      StartupCase{
                          "info", "always",
                          "\x1b\\[90m\\[\x1b\\[0m\\S+Z \x1b\\[32mINFO \x1b\\[0m kolva_helper\x1b\\[90m\\]"
                          "\x1b\\[0m \\[kolva-helper\\] starting service dispatcher\n"}));

// When the log file cannot be opened, start-up writes to standard error, which EXPECT_EXIT matches
// against its last argument.
TEST_F(LogFilesTest, StartupLogsToStandardErrorWhenTheLogCannotBeOpened) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  // A folder where the log file should be: the directory exists, the open fails.
  fs::create_directories(root_ / "ProgramData" / "kolva-vpn" / "logs" / "kolva-helper.log");
  EXPECT_EXIT(
      {
        ::setenv("ProgramData", (root_ / "ProgramData").c_str(), 1);
        ::unsetenv("RUST_LOG");
        ::setenv("RUST_LOG_STYLE", "never", 1);
        init_process_logger();
        log_info("kolva_helper", "[kolva-helper] starting service dispatcher");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[[^ ]+Z INFO  kolva_helper\\] \\[kolva-helper\\] starting service dispatcher");
}

}  // namespace
}  // namespace kolva
