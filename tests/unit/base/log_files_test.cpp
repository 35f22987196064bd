/*
 * Tests the log-file layer: pruning old files from a log folder, rotating a full log to its
 * ".log.1" name, choosing and opening the service log with a fall-back, owner, link and hard-link
 * checks, the running writer's rotation and its bound when rotation fails, logging from many
 * threads, and process start-up. Each test works in a fresh temporary folder that the fixture
 * makes and removes. Owner, DACL, rename and truncate behaviour comes from a FakeLogPlatform whose
 * folders and files maps a test fills before calling choose_log_file or prepare_service_log; the
 * other tests use real files. prepare_service_log yields an OpenedLog, make_log_output turns it
 * into a writer, and Logger or init_process_logger sit on top. Start-up runs in death-test child
 * processes because it installs the process-wide logger and reads environment variables.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_log_platform.hpp"
#include "base/log_files.hpp"
#include "base/logger.hpp"

namespace kolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Size of a full log in these tests: a file of exactly kLimit bytes rotates under kLogRotateSize
// and one of kLimit - 1 bytes does not, so tests build kLimit-sized files when they need a
// rotation.
constexpr std::uintmax_t kLimit = 3'145'728;

// The writer of an opened log on `file`, without the owner check of open_chosen_log: for the
// tests of the writer itself. Nothing when the file cannot be opened.
std::unique_ptr<LogOutput> open_log_for_append(const fs::path& file, std::uint64_t limit = kLogRotateSize,
                                               LogPlatform& platform = system_log_platform()) {
  // An empty result means the file could not be opened, for example when its folder is missing or
  // the path is a link to a file, and the helper then returns nullptr instead of a writer.
  auto opened = platform.open_append(file);
  if (!opened) return nullptr;
  // The OpenedLog carries no held folders and no findings, unlike one returned by
  // prepare_service_log, so the writer has no opened folders to compare against later.
  return make_log_output(
      OpenedLog{.file = file, .handle = std::move(*opened), .held_folders = {}, .findings = {}}, limit, false,
      platform);
}

// A fresh folder of real files for each test, removed afterwards.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static and atomic, so each test in one process gets its own number; the pid keeps concurrent
    // runs of the test binary apart.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("kolva_log_files_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Clears anything left under the same name by an earlier run before the folder is made afresh.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A file of `size` bytes, optionally last written `age` before `now`.
  static fs::path make_file(const fs::path& path, std::uintmax_t size = 1) {
    // Makes missing parents first, so a test can name a file deep in a folder that does not exist
    // yet.
    fs::create_directories(path.parent_path());
    // At most 16 bytes are written through the stream; resize_file then grows the file to `size`,
    // so a kLimit-sized file needs no multi-megabyte buffer. Size 0 writes nothing and leaves an
    // empty file.
    std::ofstream(path, std::ios::binary) << std::string(std::min<std::uintmax_t>(size, 16), 'x');
    // Also shrinks the file when `size` is below 16, so the size asked for is always the size on
    // disk.
    fs::resize_file(path, size);
    return path;
  }
  static void set_age(const fs::path& path, fs::file_time_type now, fs::file_time_type::duration age) {
    // last_write_time follows a link, so on a link this ages its target; set_own_age is the call
    // that ages the link itself.
    fs::last_write_time(path, now - age);
  }
  // Sets the last write of the entry itself: of a link, not of its target.
  static void set_own_age(const fs::path& path, fs::file_time_type now, fs::file_time_type::duration age) {
    // Moves the file-clock time onto the system clock, whose time since the epoch utimensat takes.
    const auto when = std::chrono::file_clock::to_sys(now - age).time_since_epoch();
    // Splits the time into whole seconds and a remainder; with a whole-second now and an age of
    // 172799s + 999'999'999ns, the seconds land at now - 172800s and the remainder is 1ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(when);
    // Access and modification times get the same value; the remainder's count goes into the
    // nanoseconds field.
    const timespec times[2] = {{secs.count(), (when - secs).count()}, {secs.count(), (when - secs).count()}};
    // AT_SYMLINK_NOFOLLOW makes the call change the link entry rather than the file it names.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads every byte as is; a missing file yields an empty string because the stream fails at
    // once.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The per-test folder; every path a test makes lies under it, so TearDown removes them all.
  fs::path root_;
};

// A whole number of seconds, so that ages set from it are exact.
fs::file_time_type whole_second_now() {
  // Flooring to whole seconds makes now minus a whole-second age exact, so boundary cases such as
  // exactly 172800s compare without rounding.
  return std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
}

// A file is pruned only when its age is strictly greater than kLogMaxAge: exactly 48 hours stays,
// 48 hours plus one nanosecond goes. Files dated in the future, near or far, always stay.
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
  // Each file is one byte; only its age matters here.
  for (const auto& c : cases)
    set_age(make_file(dir / c.name), now, c.age);

  // Passing `now` keeps the outcome independent of how long the set-up took.
  prune_old_logs(dir, kLogMaxAge, now);

  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
}

// Pruning ignores names: rotated ".1" files, other extensions, names without an extension and dot
// files are all removed once old.
TEST_F(LogFilesTest, PruneCountsEveryRegularFileWhateverItsName) {
  const fs::path dir = root_ / "logs";
  const auto now = whole_second_now();
  const char* names[] = {"kolva-helper.log", "kolva-helper.log.1", "kolva-xray.log", "kolva-xray.log.1",
                         "notes.txt",        "no-extension",       ".hidden"};
  for (const char* name : names)
    set_age(make_file(dir / name), now, 172801s);

  prune_old_logs(dir, kLogMaxAge, now);

  // An empty folder shows that every aged file went, whatever its name.
  EXPECT_TRUE(fs::is_empty(dir));
}

// Pruning does not descend: subfolders and the files in them stay however old they are.
TEST_F(LogFilesTest, PruneLeavesSubfoldersAndTheirFilesAlone) {
  const fs::path dir = root_ / "logs";
  const auto now = whole_second_now();
  const fs::path nested = make_file(dir / "archive" / "old.log");
  const fs::path deeper = make_file(dir / "archive" / "more" / "older.log");
  // Files are aged before their folders because creating a file updates its folder's write time;
  // the folders are aged last, from the deepest up.
  set_age(nested, now, 1000h);
  set_age(deeper, now, 1000h);
  set_age(dir / "archive" / "more", now, 1000h);
  set_age(dir / "archive", now, 1000h);

  prune_old_logs(dir, kLogMaxAge, now);

  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(deeper));
}

// A link is aged by its own write time, not its target's, and removing it leaves the target in
// place. Links to folders and dangling links stay whatever their age.
TEST_F(LogFilesTest, PruneJudgesALinkByItsOwnTimeAndDeletesOnlyTheLink) {
  const fs::path dir = root_ / "logs";
  const auto now = whole_second_now();
  const fs::path old_target = make_file(root_ / "elsewhere" / "old-target.log");
  const fs::path new_target = make_file(root_ / "elsewhere" / "new-target.log");
  set_age(old_target, now, 1000h);
  set_age(new_target, now, 0s);
  // create_symlink needs the parent folder to exist already.
  fs::create_directories(dir);
  const struct {
    const char* name;
    fs::path target;
    fs::file_time_type::duration own_age;
    bool stays;
  } cases[] = {
      {"old-link-to-new-file.log", new_target, 172800s + 1ns, false},
      {"new-link-to-old-file.log", old_target, 0s, true},
      {"exactly-48h-link.log", old_target, 172800s, true},
      {"old-link-to-folder", root_ / "elsewhere", 1000h, true},
      {"old-dangling-link.log", root_ / "missing", 1000h, true},
  };
  for (const auto& c : cases) {
    fs::create_symlink(c.target, dir / c.name);
    // Ages the link after it exists, on the link entry itself.
    set_own_age(dir / c.name, now, c.own_age);
  }

  prune_old_logs(dir, kLogMaxAge, now);

  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), c.stays) << c.name;
  // Both targets survive, including the new file behind the removed old link.
  EXPECT_TRUE(fs::exists(old_target));
  EXPECT_TRUE(fs::exists(new_target));
}

// own_last_write_time keeps the nanoseconds of a link's own time, equals last_write_time for a
// plain file, and gives nullopt for a missing path.
TEST_F(LogFilesTest, OwnLastWriteTimeKeepsTheFractionOfASecond) {
  const auto now = whole_second_now();
  const fs::path file = make_file(root_ / "f.log");
  const fs::path link = root_ / "link.log";
  fs::create_symlink(file, link);
  set_age(file, now, 10s);
  set_own_age(link, now, 172799s + 999'999'999ns);

  EXPECT_EQ(own_last_write_time(file), now - 10s);
  EXPECT_EQ(own_last_write_time(link), now - (172799s + 999'999'999ns));
  EXPECT_EQ(own_last_write_time(root_ / "missing"), std::nullopt);
}

// Without a `now` argument pruning reads the clock itself; the 60-second margins leave room for
// the time the test takes.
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

// A missing folder, or a plain file where the folder should be, makes pruning do nothing, and it
// neither throws nor removes that file.
TEST_F(LogFilesTest, PruneOfAMissingFolderDoesNothing) {
  prune_old_logs(root_ / "missing", kLogMaxAge);
  prune_old_logs(make_file(root_ / "plain-file"), kLogMaxAge);
  EXPECT_TRUE(fs::exists(root_ / "plain-file"));
}

// The last extension is replaced by ".log.1": "a.b.log" keeps "a.b", "notes.txt" becomes
// "notes.log.1", and a name without an extension just gains ".log.1".
TEST(RotatedLogPath, ReplacesTheExtensionWithLog1) {
  EXPECT_EQ(rotated_log_path("/x/kolva-helper.log"), fs::path("/x/kolva-helper.log.1"));
  EXPECT_EQ(rotated_log_path("/x/kolva-xray.log"), fs::path("/x/kolva-xray.log.1"));
  EXPECT_EQ(rotated_log_path("/x/a.b.log"), fs::path("/x/a.b.log.1"));
  EXPECT_EQ(rotated_log_path("/x/notes.txt"), fs::path("/x/notes.log.1"));
  EXPECT_EQ(rotated_log_path("/x/no-extension"), fs::path("/x/no-extension.log.1"));
}

// The threshold is inclusive: a log of exactly the limit rotates, one byte less does not.
TEST_F(LogFilesTest, RotatesAtTheLimitAndNotBelowIt) {
  const fs::path at_limit = make_file(root_ / "at-limit.log", kLimit);
  const fs::path below = make_file(root_ / "below.log", kLimit - 1);

  rotate_log_if_large(at_limit, kLogRotateSize);
  rotate_log_if_large(below, kLogRotateSize);

  EXPECT_FALSE(fs::exists(at_limit));
  // The rotated file has the full size of the log it replaced.
  EXPECT_EQ(fs::file_size(root_ / "at-limit.log.1"), kLimit);
  EXPECT_EQ(fs::file_size(below), kLimit - 1);
  EXPECT_FALSE(fs::exists(root_ / "below.log.1"));
}

// An existing ".1" file is replaced by the newer generation, not kept beside it.
TEST_F(LogFilesTest, RotationReplacesAnOlderRotatedFile) {
  const fs::path log = make_file(root_ / "kolva-helper.log", kLimit + 10);
  std::ofstream(root_ / "kolva-helper.log.1") << "older generation";

  rotate_log_if_large(log, kLogRotateSize);

  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(root_ / "kolva-helper.log.1"), kLimit + 10);
}

// A missing log leaves the folder empty: rotation makes no file of its own.
TEST_F(LogFilesTest, RotationLeavesAMissingFileAlone) {
  rotate_log_if_large(root_ / "kolva-helper.log", kLogRotateSize);
  EXPECT_TRUE(fs::is_empty(root_));
}

// The size is read through the link, so a link to a full file rotates; the link is what moves to
// ".1", while the target stays where it was with its size.
TEST_F(LogFilesTest, RotationFollowsALinkForTheSizeAndMovesTheLink) {
  const fs::path big = make_file(root_ / "real" / "big.log", kLimit);
  fs::create_symlink(big, root_ / "kolva-helper.log");

  rotate_log_if_large(root_ / "kolva-helper.log", kLogRotateSize);

  EXPECT_TRUE(fs::is_symlink(root_ / "kolva-helper.log.1"));
  EXPECT_EQ(fs::file_size(big), kLimit);
}

// A missing base gives the Windows temp folder; any base, including one with non-ASCII characters,
// gains "kolva-vpn" and "logs".
TEST(LogDirectory, JoinsTheBaseWithKolvaVpnAndLogs) {
  EXPECT_EQ(log_directory_under(std::nullopt), fs::path("C:\\Windows\\Temp") / "kolva-vpn" / "logs");
  EXPECT_EQ(log_directory_under("C:\\ProgramData"), fs::path("C:\\ProgramData") / "kolva-vpn" / "logs");
  EXPECT_EQ(log_directory_under("/data/\u0414\u0430\u043d\u043d\u044b\u0435"),
            fs::path(u8"/data/\u0414\u0430\u043d\u043d\u044b\u0435/kolva-vpn/logs"));
}

// Parents are made as needed, and a folder that already exists still counts as success.
TEST_F(LogFilesTest, CreatingTheLogDirectoryMakesParentsAndAcceptsAnExistingOne) {
  const fs::path dir = root_ / "ProgramData" / "kolva-vpn" / "logs";
  EXPECT_TRUE(create_log_directory(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(create_log_directory(dir));
}

// prepare_service_log makes the log folder, prunes it, rotates the log if full, and opens
// kolva-helper.log there.
TEST_F(LogFilesTest, ServiceLogIsPreparedInTheLogDirectory) {
  const fs::path dir = log_directory_under((root_ / "ProgramData").string());
  const fs::path fallback = root_ / "Temp" / "kolva-helper.log";

  // First start: nothing there yet.
  EXPECT_EQ(prepare_service_log(dir, fallback).file, dir / "kolva-helper.log");
  EXPECT_TRUE(fs::is_directory(dir));

  // A later start: an old file is pruned, a full log is rotated.
  const auto now = fs::file_time_type::clock::now();
  // A different log's rotated file, older than the limit, is pruned at start.
  set_age(make_file(dir / "kolva-xray.log.1"), now, 172801s);
  // A full service log from an earlier run, rotated at start.
  make_file(dir / "kolva-helper.log", kLimit);
  const OpenedLog log = prepare_service_log(dir, fallback);
  EXPECT_EQ(log.file, dir / "kolva-helper.log");
  EXPECT_NE(log.handle, nullptr);
  EXPECT_TRUE(log.findings.empty());
  EXPECT_FALSE(fs::exists(dir / "kolva-xray.log.1"));
  // The open made a fresh, empty log after the rotation.
  EXPECT_EQ(fs::file_size(dir / "kolva-helper.log"), 0u);
  EXPECT_EQ(fs::file_size(dir / "kolva-helper.log.1"), kLimit);
  // The fall-back is not made when the log folder can be used.
  EXPECT_FALSE(fs::exists(fallback));
}

// Pruning runs before rotation: a full log older than 48 hours is deleted, so there is nothing to
// rotate and no ".1" file appears.
TEST_F(LogFilesTest, AServiceLogLeftUnwrittenForTwoDaysStartsAfresh) {
  const fs::path dir = root_ / "logs";
  set_age(make_file(dir / "kolva-helper.log", kLimit), fs::file_time_type::clock::now(), 172801s);

  prepare_service_log(dir, root_ / "fallback.log");

  // Pruned, so there was nothing left to rotate: the log is a new, empty file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::file_size(dir / "kolva-helper.log"), 0u);
}

// A plain file at either level of the log folder's path sends the log to the fall-back without any
// finding; the fall-back is rotated when full but its folder is never pruned.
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
    // Remade at full size each round, because the round before rotated it away.
    make_file(fallback, kLimit);
    const OpenedLog log = prepare_service_log(log_directory_under((root_ / base).string()), fallback);
    EXPECT_EQ(log.file, fallback) << base;
    EXPECT_NE(log.handle, nullptr) << base;
    EXPECT_TRUE(log.findings.empty()) << base;
    // The fall-back is rotated but its folder is never pruned.
    EXPECT_EQ(fs::file_size(fallback), 0u) << base;
    EXPECT_EQ(fs::file_size(rotated_log_path(fallback)), kLimit) << base;
    EXPECT_TRUE(fs::exists(old_neighbour)) << base;
  }
}

// A link at kolva-vpn, at logs, or at the log file itself is refused with a folder_refused finding
// that names the link's path; the log goes to the fall-back and no folder is held.
TEST_F(LogFilesTest, ALinkOnTheWayToTheServiceLogSendsItToTheFallBack) {
  const auto now = fs::file_time_type::clock::now();
  const fs::path fallback = root_ / "Temp" / "kolva-helper.log";
  // What a link would lead to: an unrelated folder with an old file of someone else's.
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path victim = make_file(elsewhere / "victim.log");
  set_age(victim, now, 1000h);
  const fs::path big_victim = make_file(elsewhere / "kolva-helper.log", kLimit);

  fs::create_directories(root_ / "vpn-link");
  fs::create_directory_symlink(elsewhere, root_ / "vpn-link" / "kolva-vpn");
  fs::create_directories(root_ / "logs-link" / "kolva-vpn");
  fs::create_directory_symlink(elsewhere, root_ / "logs-link" / "kolva-vpn" / "logs");
  fs::create_directories(root_ / "file-link" / "kolva-vpn" / "logs");
  fs::create_symlink(big_victim, root_ / "file-link" / "kolva-vpn" / "logs" / "kolva-helper.log");
  const fs::path stale_beside_file_link = make_file(root_ / "file-link" / "kolva-vpn" / "logs" / "stale.log");
  set_age(stale_beside_file_link, now, 1000h);

  const struct {
    const char* base;
    fs::path link;
  } cases[] = {
      {"vpn-link", root_ / "vpn-link" / "kolva-vpn"},
      {"logs-link", root_ / "logs-link" / "kolva-vpn" / "logs"},
      {"file-link", root_ / "file-link" / "kolva-vpn" / "logs" / "kolva-helper.log"},
  };
  for (const auto& c : cases) {
    const OpenedLog log = prepare_service_log(log_directory_under((root_ / c.base).string()), fallback);
    EXPECT_EQ(log.file, fallback) << c.base;
    EXPECT_EQ(log.findings, (std::vector<LogFinding>{{LogFinding::Kind::folder_refused,
                                                      c.link.string() + " is a junction or symbolic link"}}))
        << c.base;
    EXPECT_TRUE(log.held_folders.empty()) << c.base;
  }
  // Nothing pruned, rotated or made through a link, and the folder of a linked file is not pruned.
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(fs::file_size(big_victim), kLimit);
  // Only victim.log and kolva-helper.log remain in the linked folder: nothing was made there.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2);
  // A real log folder whose log file is a link is refused whole, so its stale file is not pruned.
  EXPECT_TRUE(fs::exists(stale_beside_file_link));
  // A link to a file is not opened either.
  EXPECT_EQ(open_log_for_append(root_ / "file-link" / "kolva-vpn" / "logs" / "kolva-helper.log"), nullptr);
}

// --- who owns the log folders and files --------------------------------------------------------

constexpr char kOther[] = "S-1-5-21-1000-2000-3000-1002";
// The text a refusal adds after the path when the owner is kOther, an account that is neither
// SYSTEM, Administrators nor the process's own.
constexpr char kNotOurs[] =
    " is owned by S-1-5-21-1000-2000-3000-1002, not by SYSTEM, Administrators or this service's account";

// A DACL as ProgramData passes it on: users may add files and subfolders.
std::vector<AllowedAccess> program_data_dacl() {
  // Two entries name the same account with different masks; with this list a folder counts as
  // changeable by others and is protected, while the list of the "fresh" case below does not.
  return {{"S-1-5-18", 0x1f01ff},
          {"S-1-5-32-544", 0x1f01ff},
          {"S-1-3-0", 0x10000000},
          {"S-1-5-32-545", 0x1200a9},
          {"S-1-5-32-545", 0x116}};
}

// Both kolva-vpn and logs are checked; an owner of SYSTEM, Administrators or the process's own
// account is accepted. A folder of another account sends the log to the fall-back with a
// folder_refused finding and no held folders.
TEST_F(LogFilesTest, ALogFolderIsUsedOnlyWhenItsOwnerIsTrusted) {
  const fs::path fallback = root_ / "Temp" / "kolva-helper.log";
  const fs::path program_data = root_ / "ProgramData";
  const fs::path vpn = program_data / "kolva-vpn";
  const fs::path logs = vpn / "logs";
  const struct {
    const char* name;
    fs::path folder;
    std::string owner;
    bool used;
  } cases[] = {
      {"kolva-vpn of SYSTEM", vpn, "S-1-5-18", true},
      {"kolva-vpn of Administrators", vpn, "S-1-5-32-544", true},
      {"kolva-vpn of this process's account", vpn, "S-1-5-21-1000-2000-3000-1001", true},
      {"kolva-vpn of a user", vpn, kOther, false},
      {"logs of SYSTEM", logs, "S-1-5-18", true},
      {"logs of a user", logs, kOther, false},
  };
  for (const auto& c : cases) {
    // Starts each case with only the path up to c.folder, so the vpn cases have no logs folder
    // yet.
    fs::remove_all(program_data);
    fs::create_directories(c.folder);
    testing::FakeLogPlatform platform;
    // Only c.folder is given an owner; the other folder keeps the fake's defaults, which the
    // accepted cases show pass.
    platform.folders[c.folder] = {.owner = c.owner};

    const LogFileChoice choice = choose_log_file(logs, "kolva-helper.log", fallback, platform);

    if (c.used) {
      EXPECT_EQ(choice.file, logs / "kolva-helper.log") << c.name;
      // Both folders, kolva-vpn and logs, are held open when the log is used.
      EXPECT_EQ(choice.held_folders.size(), 2u) << c.name;
      EXPECT_TRUE(choice.findings.empty()) << c.name;
    } else {
      EXPECT_EQ(choice.file, fallback) << c.name;
      EXPECT_TRUE(choice.held_folders.empty()) << c.name;
      EXPECT_EQ(choice.findings,
                (std::vector<LogFinding>{{LogFinding::Kind::folder_refused, c.folder.string() + kNotOurs}}))
          << c.name;
      // Nothing is made in a refused folder.
      EXPECT_EQ(fs::exists(logs), c.folder == logs) << c.name;
    }
    // No DACL was given to these folders and none of them was protected.
    EXPECT_EQ(platform.folders[c.folder].protections, 0) << c.name;
  }
}

// A folder whose DACL lets other accounts change it is protected and reported with a
// folder_protected finding, kolva-vpn before logs; a second start finds both protected and reports
// nothing.
TEST_F(LogFilesTest, AFolderThatLetsOthersChangeItIsProtectedOnceAndUsed) {
  const fs::path logs = root_ / "ProgramData" / "kolva-vpn" / "logs";
  const fs::path vpn = logs.parent_path();
  fs::create_directories(logs);
  testing::FakeLogPlatform platform;
  platform.folders[vpn] = {.owner = "S-1-5-18", .dacl = program_data_dacl()};
  platform.folders[logs] = {.owner = "S-1-5-32-544", .dacl = program_data_dacl()};

  const LogFileChoice first = choose_log_file(logs, "kolva-helper.log", root_ / "fallback.log", platform);
  EXPECT_EQ(first.file, logs / "kolva-helper.log");
  EXPECT_EQ(first.findings, (std::vector<LogFinding>{{LogFinding::Kind::folder_protected, vpn.string()},
                                                     {LogFinding::Kind::folder_protected, logs.string()}}));

  // Protected now: the next start leaves both alone.
  const LogFileChoice second = choose_log_file(logs, "kolva-helper.log", root_ / "fallback.log", platform);
  EXPECT_EQ(second.file, logs / "kolva-helper.log");
  EXPECT_TRUE(second.findings.empty());
  // Each folder was protected exactly once across both starts.
  EXPECT_EQ(platform.folders[vpn].protections, 1);
  EXPECT_EQ(platform.folders[logs].protections, 1);

  // A folder that the service made itself, and one that lets others only read, are left alone.
  fs::remove_all(logs);
  // A fresh fake, so counts and owners from the calls above do not carry over.
  testing::FakeLogPlatform fresh;
  fresh.folders[vpn] = {.owner = "S-1-5-18",
                        .dacl = {{{"S-1-5-18", 0x1f01ff}, {"S-1-1-0", 0x1200a9}, {"S-1-5-11", 0x120089}}}};
  // A DACL that lets others only read needs no protection.
  EXPECT_TRUE(choose_log_file(logs, "kolva-helper.log", root_ / "fallback.log", fresh).findings.empty());
  EXPECT_EQ(fresh.folders[vpn].protections, 0);
  EXPECT_EQ(fresh.folders[logs].protections, 0);
  // The logs folder was made by this call, so it carries the fake's own account as owner and is
  // not protected.
  EXPECT_EQ(fresh.folders[logs].owner, fresh.own);
}

// A folder that cannot be opened, whose security cannot be read, or that lets others change it but
// cannot be protected is refused with the reason; having no DACL at all counts as letting others
// change it. The logs folder is never made.
TEST_F(LogFilesTest, AFolderThatCannotBeCheckedOrProtectedSendsTheLogToTheFallBack) {
  const fs::path logs = root_ / "ProgramData" / "kolva-vpn" / "logs";
  const fs::path vpn = logs.parent_path();
  const fs::path fallback = root_ / "fallback.log";
  const struct {
    const char* name;
    testing::FakeLogPlatform::Folder folder;
    std::string why;
  } cases[] = {
      {"cannot be opened",
       {.owner = "S-1-5-18", .hold_fails = "Access is denied. (os error 5)"},
       vpn.string() + " cannot be checked: Access is denied. (os error 5)"},
      {"security unreadable",
       {.owner = "S-1-5-18", .security_fails = "Access is denied. (os error 5)"},
       vpn.string() + " cannot be checked: Access is denied. (os error 5)"},
      {"cannot be protected",
       {.owner = "S-1-5-18", .dacl = program_data_dacl(), .protect_fails = "Access is denied. (os error 5)"},
       vpn.string() +
           " lets other accounts change it and cannot be protected: Access is denied. (os error 5)"},
      {"no DACL, cannot be protected",
       {.owner = "S-1-5-18", .dacl = std::nullopt, .protect_fails = "Access is denied. (os error 5)"},
       vpn.string() +
           " lets other accounts change it and cannot be protected: Access is denied. (os error 5)"},
  };
  // Each case starts again with only kolva-vpn present.
  for (const auto& c : cases) {
    fs::remove_all(root_ / "ProgramData");
    fs::create_directories(vpn);
    testing::FakeLogPlatform platform;
    platform.folders[vpn] = c.folder;

    const LogFileChoice choice = choose_log_file(logs, "kolva-helper.log", fallback, platform);

    EXPECT_EQ(choice.file, fallback) << c.name;
    EXPECT_EQ(choice.findings, (std::vector<LogFinding>{{LogFinding::Kind::folder_refused, c.why}}))
        << c.name;
    EXPECT_FALSE(fs::exists(logs)) << c.name;
  }
}

// The log file's owner is checked too: a file of another account, or one whose owner cannot be
// read, is refused and the fall-back used. When the fall-back is also refused there is no handle
// and no writer.
TEST_F(LogFilesTest, ALogFileOfSomeoneElseIsNotWritten) {
  const fs::path logs = root_ / "ProgramData" / "kolva-vpn" / "logs";
  const fs::path in_folder = logs / "kolva-helper.log";
  const fs::path fallback = root_ / "Temp" / "kolva-helper.log";
  fs::create_directories(logs);
  fs::create_directories(fallback.parent_path());
  const struct {
    const char* name;
    testing::FakeLogPlatform::File in_folder;
    testing::FakeLogPlatform::File fallback;
    fs::path written;
    std::vector<LogFinding> findings;
  } cases[] = {
      {"both of SYSTEM", {.owner = "S-1-5-18"}, {}, in_folder, {}},
      {"the log of a user",
       {.owner = kOther},
       {},
       fallback,
       {{LogFinding::Kind::file_refused, in_folder.string() + kNotOurs}}},
      {"the log unreadable",
       {.owner_fails = "Access is denied. (os error 5)"},
       {},
       fallback,
       {{LogFinding::Kind::file_refused,
         in_folder.string() + " cannot be checked: Access is denied. (os error 5)"}}},
      {"both of a user",
       {.owner = kOther},
       {.owner = kOther},
       "",
       {{LogFinding::Kind::file_refused, in_folder.string() + kNotOurs},
        {LogFinding::Kind::fallback_refused, fallback.string() + kNotOurs}}},
  };
  for (const auto& c : cases) {
    // Both files start with foreign text each round, so the checks below tell appending from
    // truncating or not writing.
    for (const fs::path& file : {in_folder, fallback})
      std::ofstream(file, std::ios::trunc) << "someone else's\n";
    testing::FakeLogPlatform platform;
    platform.files[in_folder] = c.in_folder;
    platform.files[fallback] = c.fallback;

    OpenedLog log = prepare_service_log(logs, fallback, platform);
    EXPECT_EQ(log.findings, c.findings) << c.name;
    if (c.written.empty()) {
      EXPECT_EQ(log.handle, nullptr) << c.name;
      // make_log_output gives no writer for an OpenedLog without a handle.
      EXPECT_EQ(make_log_output(std::move(log), kLimit, false, platform), nullptr) << c.name;
    } else {
      EXPECT_EQ(log.file, c.written) << c.name;
      // Folders are held only when the log is in the log folder, not when it fell back.
      EXPECT_EQ(log.held_folders.empty(), c.written == fallback) << c.name;
      auto out = make_log_output(std::move(log), kLimit, false, platform);
      ASSERT_NE(out, nullptr) << c.name;
      out->write_line("ours\n");
    }
    for (const fs::path& file : {in_folder, fallback})
      EXPECT_EQ(read(file), file == c.written ? "someone else's\nours\n" : "someone else's\n") << c.name;
  }
}

// A hard link carries the owner of the file it names: a second name for a file of SYSTEM passes
// the owner check, and the log's appends and truncations would land in that file.
TEST_F(LogFilesTest, ALogFileWithASecondNameIsNotWritten) {
  const fs::path logs = root_ / "ProgramData" / "kolva-vpn" / "logs";
  const fs::path in_folder = logs / "kolva-helper.log";
  const fs::path fallback = root_ / "Temp" / "kolva-helper.log";
  const fs::path victim = root_ / "System32" / "victim.dat";
  const struct {
    const char* name;
    bool link_in_folder;
    bool link_fallback;
    std::optional<std::string> names_fail;
    fs::path written;
    std::vector<LogFinding> findings;
  } cases[] = {
      {"the log in the folder",
       true,
       false,
       std::nullopt,
       fallback,
       {{LogFinding::Kind::file_refused, in_folder.string() + " has 2 names (hard links)"}}},
      {"both",
       true,
       true,
       std::nullopt,
       "",
       {{LogFinding::Kind::file_refused, in_folder.string() + " has 3 names (hard links)"},
        {LogFinding::Kind::fallback_refused, fallback.string() + " has 3 names (hard links)"}}},
      {"names that cannot be counted",
       false,
       false,
       "Access is denied. (os error 5)",
       fallback,
       {{LogFinding::Kind::file_refused,
         in_folder.string() + " cannot be checked: Access is denied. (os error 5)"}}},
  };
  for (const auto& c : cases) {
    // Wipes the whole root each round, since hard links from the previous case would remain.
    fs::remove_all(root_);
    fs::create_directories(logs);
    fs::create_directories(fallback.parent_path());
    make_file(victim, 100);
    if (c.link_in_folder) fs::create_hard_link(victim, in_folder);
    if (c.link_fallback) fs::create_hard_link(victim, fallback);
    testing::FakeLogPlatform platform;
    // Every file is owned by SYSTEM, so only the count of names can refuse one.
    platform.files[victim] = {.owner = "S-1-5-18"};
    platform.files[in_folder] = {.owner = "S-1-5-18", .names_fail = c.names_fail};
    platform.files[fallback] = {.owner = "S-1-5-18"};

    OpenedLog log = prepare_service_log(logs, fallback, platform);

    EXPECT_EQ(log.findings, c.findings) << c.name;
    // When both are refused the returned file is still the fall-back's path, though nothing is
    // opened.
    EXPECT_EQ(log.file, c.written.empty() ? fallback : c.written) << c.name;
    auto out = make_log_output(std::move(log), kLimit, false, platform);
    EXPECT_EQ(out == nullptr, c.written.empty()) << c.name;
    if (out) out->write_line("ours\n");
    // Neither appended to nor emptied.
    EXPECT_EQ(fs::file_size(victim), 100u) << c.name;
    // The link count is unchanged: no refused name was removed or replaced.
    EXPECT_EQ(fs::hard_link_count(victim), 1u + c.link_in_folder + c.link_fallback) << c.name;
    if (!c.written.empty()) {
      // The chosen file held only our line, so it was a fresh file rather than one with the
      // victim's bytes.
      EXPECT_EQ(read(c.written), "ours\n") << c.name;
    }
  }
}

// held_folders is ordered from the outer folder in: kolva-vpn first, then logs.
TEST_F(LogFilesTest, TheServiceLogInARealFolderHoldsBothFolders) {
  const fs::path dir = log_directory_under((root_ / "ProgramData").string());
  const OpenedLog log = prepare_service_log(dir, root_ / "fallback.log");
  EXPECT_EQ(log.file, dir / "kolva-helper.log");
  ASSERT_EQ(log.held_folders.size(), 2u);
  EXPECT_EQ(log.held_folders[0]->path(), dir.parent_path());
  EXPECT_EQ(log.held_folders[1]->path(), dir);
  EXPECT_TRUE(log.findings.empty());
}

// Appending opens create a missing file, keep what an existing one holds, and fail when the folder
// is missing.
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

// The writer rotates before a line when the file's size plus the line would pass the limit: 91 + 9
// = 100 fills it without rotating, 92 + 9 = 101 rotates. A file already at or past the limit
// rotates on any line; an empty file takes even a line longer than the limit.
TEST_F(LogFilesTest, TheRunningLogRotatesBeforeALineWouldTakeItPastTheLimit) {
  constexpr std::uint64_t kSmallLimit = 100;
  const std::string line9 = "12345678\n";
  const struct {
    const char* name;
    std::uint64_t size_before;
    std::string line;
    bool rotates;
  } cases[] = {
      {"fills to the limit", 91, line9, false},
      {"one byte past", 92, line9, true},
      {"already at the limit", 100, "\n", true},
      {"already past the limit", 150, "\n", true},
      {"empty file, line longer than the limit", 0, std::string(150, 'x') + "\n", false},
  };
  for (const auto& c : cases) {
    const fs::path log = root_ / c.name / "kolva-helper.log";
    const fs::path rotated = rotated_log_path(log);
    make_file(log, c.size_before);
    // A prior ".1" file shows whether a rotation replaced it.
    std::ofstream(rotated) << "older generation";
    auto out = open_log_for_append(log, kSmallLimit);
    ASSERT_NE(out, nullptr) << c.name;

    out->write_line(c.line);

    if (c.rotates) {
      EXPECT_EQ(fs::file_size(rotated), c.size_before) << c.name;
      // After a rotation the log holds only the line that triggered it.
      EXPECT_EQ(read(log), c.line) << c.name;
    } else {
      EXPECT_EQ(read(rotated), "older generation") << c.name;
      EXPECT_EQ(fs::file_size(log), c.size_before + c.line.size()) << c.name;
    }
  }
}

// When another process rotates the log under an open writer, the writer's next line goes to the
// fresh file at the log's path, after that process's text, and no second rotation moves the fresh
// file over ".1".
TEST_F(LogFilesTest, AfterAnotherProcessRotatedTheLogTheNextLineGoesIntoItsFreshFile) {
  const fs::path log = make_file(root_ / "kolva-helper.log", kLimit);
  auto out = open_log_for_append(log);
  ASSERT_NE(out, nullptr);

  // A command-line run at its start: moves the full log aside and writes a fresh one.
  rotate_log_if_large(log, kLogRotateSize);
  std::ofstream(log) << "from the other process\n";
  out->write_line("after\n");

  // The moved file stays as it was: the fresh file is not moved over it.
  EXPECT_EQ(fs::file_size(root_ / "kolva-helper.log.1"), kLimit);
  EXPECT_EQ(read(log), "from the other process\nafter\n");
}

// --- the bound of a log that cannot be rotated --------------------------------------------------

constexpr std::uint64_t kBoundLimit = 1000;
// With kBoundLimit at 1000, twenty such lines fill the limit, and the bound of twice the limit
// holds forty.
constexpr std::uint64_t kLineLength = 50;

// Line `n`, kLineLength bytes with its line break.
std::string numbered_line(int n) {
  // "line " and five digits and a space: the number sits at characters 5 to 9, where
  // last_line_after_marker reads it.
  std::string line = fmt::format("line {:05} ", n);
  // Pads with 'x' to one byte short of kLineLength, leaving room for the line break.
  line.resize(kLineLength - 1, 'x');
  return line + "\n";
}

// The marker is a WARN line of kolva_helper; its reason goes between the parenthesis in
// kMarkerHead and kMarkerTail.
const std::string kMarkerHead =
    "\\[\\S+Z WARN  kolva_helper\\] \\[kolva-helper\\] this log could not be rotated \\(";
// 2000 bytes is twice kBoundLimit, the bound these tests use.
const std::string kMarkerTail = "\\), so its older lines were dropped to keep it under 2000 bytes";

// The lines of `text` after its marker line, checked whole and consecutive; -1 when there are none.
int last_line_after_marker(const std::string& text, const std::string& why) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(kMarkerHead + why + kMarkerTail))) << line;
  int last = -1;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.size(), kLineLength - 1) << line;
    // Lines that are not numbered lines make stoi throw and fail the test.
    const int n = std::stoi(line.substr(5, 5));
    if (last >= 0) {
      // Consecutive numbers show that no line between the first kept and the last was lost.
      EXPECT_EQ(n, last + 1) << line;
    }
    EXPECT_EQ(line + "\n", numbered_line(n));
    last = n;
  }
  return last;
}

// Three obstacles to rotation: a folder at the ".1" path, a replace that fails, and kolva-vpn
// swapped for a link after the log was opened. While blocked the log stays within twice the limit
// plus a line, topped by the marker with the reason; once unblocked, the next line past the limit
// rotates normally.
TEST_F(LogFilesTest, ALogThatCannotBeRotatedStaysWithinTwiceTheLimitAndRotatesOnceItCan) {
  const fs::path vpn = root_ / "kolva-vpn";
  const fs::path logs = vpn / "logs";
  const fs::path log = logs / "kolva-helper.log";
  const fs::path rotated = rotated_log_path(log);
  const struct {
    const char* name;
    std::function<void(testing::FakeLogPlatform&)> block;
    std::function<void(testing::FakeLogPlatform&)> unblock;
    std::string why;  // regular expression
  } cases[] = {
      {"a folder where the rotated file goes", [&](auto&) { fs::create_directory(rotated); },
       [&](auto&) { fs::remove(rotated); }, "Is a directory \\(os error 21\\)"},
      {"the file held open by a viewer",
       [](auto& platform) {
         platform.replace_fails =
             "The process cannot access the file because it is being "
             "used by another process. (os error 32)";
       },
       [](auto& platform) { platform.replace_fails.reset(); },
       "The process cannot access the file because it is being used by another process\\. \\(os error 32\\)"},
      {"kolva-vpn swapped for a link",
       [&](auto&) {
         // Moves the real folder away and puts a link to it at the old path, so the path reaches
         // the same files through a different folder than the one held.
         fs::rename(vpn, root_ / "moved");
         fs::create_directory_symlink(root_ / "moved", vpn);
       },
       [&](auto&) {
         fs::remove(vpn);
         fs::rename(root_ / "moved", vpn);
       },
       vpn.string() + " is no longer the folder that the log was opened in"},
  };
  for (const auto& c : cases) {
    fs::remove_all(vpn);
    fs::create_directories(logs);
    testing::FakeLogPlatform platform;
    OpenedLog opened = prepare_service_log(logs, root_ / "fallback.log", platform);
    ASSERT_EQ(opened.file, log) << c.name;
    // Built with kBoundLimit so that two hundred 50-byte lines far exceed the limit.
    auto out = make_log_output(std::move(opened), kBoundLimit, false, platform);
    ASSERT_NE(out, nullptr) << c.name;
    c.block(platform);

    int n = 0;
    for (; n < 200; ++n) {
      out->write_line(numbered_line(n));
      // The bound is 2 * 1000 + 50 = 2050 bytes: up to twice the limit plus one line.
      ASSERT_LE(fs::file_size(log), 2 * kBoundLimit + kLineLength) << c.name << " line " << n;
    }
    // The blocked rotation left no rotated regular file; the folder of the first case is not one.
    EXPECT_FALSE(fs::is_regular_file(rotated)) << c.name;
    // The newest line, 199, is always kept after the marker.
    EXPECT_EQ(last_line_after_marker(read(log), c.why), n - 1) << c.name;

    // Once the obstacle is gone, the next line past the limit rotates the log as ever.
    c.unblock(platform);
    const std::string before = read(log);
    // Capped at 300 lines, so a writer that never rotates fails the assertion below instead of
    // looping forever.
    for (; n < 300 && !fs::is_regular_file(rotated); ++n)
      out->write_line(numbered_line(n));
    ASSERT_TRUE(fs::is_regular_file(rotated)) << c.name;
    // The rotated file starts with what the log held before unblocking, so the log was moved as it
    // stood, with later lines after it.
    EXPECT_EQ(read(rotated).substr(0, before.size()), before) << c.name;
    // The line that triggered the rotation is alone in the fresh log.
    EXPECT_EQ(read(log), numbered_line(n - 1)) << c.name;
  }
}

// With both rotation and truncation failing the writer cannot drop older lines, so it stops at the
// bound: 2000 / 50 = 40 lines, numbered 0 to 39, and every later line is dropped whole.
TEST_F(LogFilesTest, ALineThatCannotBeMadeRoomForIsDropped) {
  const fs::path log = root_ / "kolva-helper.log";
  testing::FakeLogPlatform platform;
  platform.replace_fails = "Access is denied. (os error 5)";
  platform.files[log].truncate_fails = "Access is denied. (os error 5)";
  auto out = open_log_for_append(log, kBoundLimit, platform);
  ASSERT_NE(out, nullptr);

  for (int n = 0; n < 100; ++n)
    out->write_line(numbered_line(n));

  // Up to the bound and no further: every line that fits, none cut.
  EXPECT_EQ(fs::file_size(log), 2 * kBoundLimit);
  EXPECT_EQ(read(log).substr(2 * kBoundLimit - kLineLength), numbered_line(39));
}

// Between a rotation's rename and the open of the fresh file, an account that may create files
// there (any account, in the fall-back folder) can put its own file, or a second name of another
// file, under the log's name. The writer then stays with the file it has, within the bound.
TEST_F(LogFilesTest, AFreshFileThatIsNotOursIsNotWrittenAfterARotation) {
  // A log in the fall-back folder, where any account may create files.
  const fs::path log = root_ / "Temp" / "kolva-helper.log";
  const fs::path rotated = rotated_log_path(log);
  const fs::path victim = root_ / "System32" / "victim.dat";
  const struct {
    const char* name;
    std::function<void(testing::FakeLogPlatform&)> put_in_place;
    std::string why;  // regular expression
  } cases[] = {
      {"a user's file",
       [&](auto& platform) {
         std::ofstream(log) << "someone else's\n";
         platform.files[log].owner = kOther;
       },
       std::regex_replace(log.string() + kNotOurs, std::regex("[.\\-]"), "\\$&")},
      {"a second name of SYSTEM's file", [&](auto&) { fs::create_hard_link(victim, log); },
       std::regex_replace(log.string(), std::regex("[.\\-]"), "\\$&") + " has 2 names \\(hard links\\)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(log.parent_path());
    // make_file makes the folder; the stream then replaces its byte with the victim's content.
    std::ofstream(make_file(victim).string(), std::ios::trunc) << "SYSTEM's\n";
    testing::FakeLogPlatform platform;
    platform.files[victim] = {.owner = "S-1-5-18"};
    auto out = open_log_for_append(log, kBoundLimit, platform);
    ASSERT_NE(out, nullptr) << c.name;
    // Runs after each rename of a rotation; it fills the log's name only while the name is free,
    // which is right after our file was moved aside.
    platform.after_replace = [&] {
      if (!fs::exists(log)) c.put_in_place(platform);
    };

    int n = 0;
    for (; n < 100; ++n) {
      out->write_line(numbered_line(n));
      for (const fs::path& file : {log, rotated})
        ASSERT_LE(fs::exists(file) ? fs::file_size(file) : 0, 2 * kBoundLimit + kLineLength) << c.name << n;
    }

    // Our lines stayed in the file we had, which the rotation had moved aside.
    EXPECT_EQ(last_line_after_marker(read(rotated), c.why), n - 1) << c.name;
    EXPECT_EQ(read(victim), "SYSTEM's\n") << c.name;
    // The intruder's file is untouched; in the hard-link case the log's name is the victim, so it
    // reads as the victim's content.
    EXPECT_EQ(read(log), fs::equivalent(log, victim) ? "SYSTEM's\n" : "someone else's\n") << c.name;
  }
}

// Lines logged from four threads while the log rotates all land whole, in one of the two
// generations, each exactly once.
TEST_F(LogFilesTest, RotationWhileThreadsLogLosesAndSplitsNoLine) {
  const fs::path log = root_ / "kolva-helper.log";
  constexpr std::uint64_t kSmallLimit = 64 * 1024;
  constexpr int kThreads = 4;
  constexpr int kLines = 60;
  const std::string payload(300, 'p');
  // About one and a half limits in all: one rotation, so both generations hold every line.
  Logger logger(LogFilter::parse("debug"), false, open_log_for_append(log, kSmallLimit));
  {
    // jthreads join when the vector goes out of scope, so every line is written before the checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          logger.log(LogLevel::info, "kolva_helper",
                     std::to_string(t) + ":" + std::to_string(i) + " " + payload);
      });
    }
  }

  ASSERT_TRUE(fs::exists(rotated_log_path(log)));
  // Each generation stays within the limit.
  EXPECT_LE(fs::file_size(rotated_log_path(log)), kSmallLimit);
  EXPECT_LE(fs::file_size(log), kSmallLimit);
  const std::regex shape("\\[\\S+Z INFO  kolva_helper\\] (\\d):(\\d+) p{300}");
  std::set<std::pair<int, int>> seen;
  for (const fs::path& file : {rotated_log_path(log), log}) {
    const std::string text = read(file);
    // A final line break shows the last line was not cut.
    ASSERT_TRUE(text.ends_with("\n")) << file;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
      // Seeing a (thread, index) pair twice would mean a duplicated line.
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line.substr(0, 80);
    }
  }
  // The count matches every line logged, so none was lost in the rotation.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

TEST_F(LogFilesTest, ManyThreadsLoggingAtOnceWriteEveryLineWhole) {
  const fs::path log = root_ / "kolva-helper.log";
  Logger logger(LogFilter::parse("debug"), false, open_log_for_append(log));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Eight threads of 200 long lines; every line must come out whole and unmixed.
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

  // Matches the full timestamp shape, the target and the message; one digit for the thread
  // suffices while kThreads stays at ten or fewer.
  const std::regex shape(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  kolva_helper_lib::thread(\\d)\\] "
      "(\\d):(\\d+) p{1000}");
  std::istringstream lines(read(log));
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    // The target's thread number must equal the message's, so parts of different lines were not
    // mixed.
    ASSERT_EQ(m[1], m[2]);
    seen.emplace(std::stoi(m[2]), std::stoi(m[3]));
  }
  // Every line of every thread appears.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

// The whole start-up runs in a child process, because it installs the one process-wide logger.
struct StartupCase {
  // Copied into the child's RUST_LOG, or removed from its environment when nullptr.
  const char* rust_log;  // nullptr: not set
  // Likewise RUST_LOG_STYLE; nullptr removes it.
  const char* rust_log_style;
  // Must match the whole new log file, not a part of it.
  std::string expected_log;  // regular expression for the whole file
};

// Reuses the fixture's temporary folder for each parameter.
class ProcessLoggerStartup : public LogFilesTest, public ::testing::WithParamInterface<StartupCase> {};

// Names each parameter by its RUST_LOG value in test output.
void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << (c.rust_log ? c.rust_log : "(unset)");
}

TEST_P(ProcessLoggerStartup, PreparesTheLogAndInstallsTheFilter) {
  // In the "fast" style the child is a fork of this process; a re-executed child would run SetUp
  // again and use another folder.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  const StartupCase& c = GetParam();
  const fs::path dir = root_ / "ProgramData" / "kolva-vpn" / "logs";
  // A full log to be rotated and a stale file to be pruned by start-up.
  make_file(dir / "kolva-helper.log", kLimit);
  set_age(make_file(dir / "stale.log"), fs::file_time_type::clock::now(), 172801s);

  // The child points ProgramData at the test folder, sets the filter variables, logs once before
  // installation, installs the logger, then sets RUST_LOG to "off" before logging at three levels.
  // The empty stderr pattern accepts any output.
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

  // Start-up pruned the stale file and rotated the full log.
  EXPECT_FALSE(fs::exists(dir / "stale.log"));
  EXPECT_EQ(fs::file_size(dir / "kolva-helper.log.1"), kLimit);
  const std::string log = read(dir / "kolva-helper.log");
  // A whole-file match, so the line logged before installation must be absent.
  EXPECT_TRUE(std::regex_match(log, std::regex(c.expected_log))) << log;
}

// Patterns for the three lines the child logs after installation.
const std::string kInfoLine =
    "\\[\\S+Z INFO  kolva_helper\\] \\[kolva-helper\\] starting service dispatcher\n";
const std::string kDebugLine = "\\[\\S+Z DEBUG kolva_helper_lib::tun_ctrl\\] \\[tun_ctrl\\] debug line\n";
const std::string kTraceLine = "\\[\\S+Z TRACE kolva_helper_lib::tun_ctrl\\] \\[tun_ctrl\\] trace line\n";

// Unset RUST_LOG keeps the info and debug lines but not trace; "info" keeps only the info line; a
// value that is not UTF-8 acts as unset; "kolva_helper_lib=trace" keeps only that target's debug
// and trace lines. Only the "always" style expects colour escape sequences in the file.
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

// A link at kolva-vpn sends start-up to the fall-back: the file gets one warning naming the link
// before the info line, and the linked folder is neither pruned nor written.
TEST_F(LogFilesTest, StartupWithALinkedLogFolderWarnsOnceInTheFallBackFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path victim = make_file(elsewhere / "logs" / "victim.log");
  set_age(victim, fs::file_time_type::clock::now(), 1000h);
  fs::create_directories(root_ / "ProgramData");
  fs::create_directory_symlink(elsewhere, root_ / "ProgramData" / "kolva-vpn");
  EXPECT_EXIT(
      {
        // Natively the fall-back's Windows path is a plain file name: keep it in this test's folder.
        if (::chdir(root_.c_str()) != 0) std::exit(1);
        ::setenv("ProgramData", (root_ / "ProgramData").c_str(), 1);
        ::unsetenv("RUST_LOG");
        ::setenv("RUST_LOG_STYLE", "never", 1);
        init_process_logger();
        log_info("kolva_helper", "[kolva-helper] starting service dispatcher");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const std::string expected =
      "\\[\\S+Z WARN  kolva_helper\\] \\[kolva-helper\\] " + (root_ / "ProgramData" / "kolva-vpn").string() +
      " is a junction or symbolic link: the log folder is neither pruned nor written; "
      "logging to C:\\\\Windows\\\\Temp\\\\kolva-helper\\.log\n" +
      "\\[\\S+Z INFO  kolva_helper\\] \\[kolva-helper\\] starting service dispatcher\n";
  // On this platform the fall-back's Windows path is one relative file name, made in the test
  // folder that the child changed into.
  const std::string log = read(root_ / "C:\\Windows\\Temp\\kolva-helper.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(expected))) << log;
  // The old file behind the link was not pruned.
  EXPECT_TRUE(fs::exists(victim));
  // Only the logs folder and victim.log remain behind the link: nothing was made there.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(elsewhere), fs::recursive_directory_iterator()),
            2);
}

// Start-up reports what it found: a kolva-vpn open to everyone is protected and said so in the
// log; one owned by another account is refused with a warning in the fall-back; with the folder
// blocked and the fall-back owned by another account, no file is written and the lines go to
// standard error.
TEST_F(LogFilesTest, StartupSaysWhatItFoundOfTheLogFoldersAndFiles) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  const fs::path program_data = root_ / "ProgramData";
  const fs::path vpn = program_data / "kolva-vpn";
  const fs::path logs = vpn / "logs";
  // Natively the fall-back's Windows path is a plain file name in this test's folder.
  const fs::path fallback = root_ / "C:\\Windows\\Temp\\kolva-helper.log";
  const std::string starting =
      "\\[\\S+Z INFO  kolva_helper\\] \\[kolva-helper\\] starting service dispatcher\n";
  const std::string not_ours =
      " is owned by S-1-22-1-65534, not by SYSTEM, Administrators or this service's account";
  const struct {
    const char* name;
    bool needs_root;
    std::function<void()> set_up;
    fs::path written;      // empty: no file log
    std::string expected;  // the whole file; or, when nothing is written, in standard error
  } cases[] = {
      {"kolva-vpn open to everyone", false,
       [&] {
         fs::create_directories(vpn);
         // Lets every account write the folder, which start-up must then protect.
         fs::permissions(vpn, fs::perms::all);
       },
       logs / "kolva-helper.log",
       "\\[\\S+Z INFO  kolva_helper\\] \\[kolva-helper\\] " + vpn.string() +
           " let other accounts change it: now only SYSTEM and Administrators may change it, and users may "
           "read "
           "it\n" +
           starting},
      {"kolva-vpn of another user", true,
       [&] {
         fs::create_directories(vpn);
         ASSERT_EQ(::chown(vpn.c_str(), 65534, 65534), 0);
       },
       fallback,
       "\\[\\S+Z WARN  kolva_helper\\] \\[kolva-helper\\] " + vpn.string() + not_ours +
           ": the log folder is neither pruned nor written; logging to "
           "C:\\\\Windows\\\\Temp\\\\kolva-helper\\.log\n" +
           starting},
      {"a fall-back of another user", true,
       [&] {
         // A plain file as ProgramData blocks the log folder, forcing the fall-back.
         std::ofstream(program_data) << "a file, not a folder";
         std::ofstream(fallback) << "someone else's\n";
         ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
       },
       "",
       "WARN  kolva_helper\\] \\[kolva-helper\\] C:\\\\Windows\\\\Temp\\\\kolva-helper\\.log" + not_ours +
           ": no log file is written\n\\[[^ ]+Z INFO  kolva_helper\\] \\[kolva-helper\\] starting service "
           "dispatcher\n"},
  };
  for (const auto& c : cases) {
    // chown to another user needs root, so those cases are skipped otherwise.
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped, giving a file to another user needs root: " << c.name << "\n";
      continue;
    }
    // Resets both places each round, so one case's files do not carry into the next.
    fs::remove_all(program_data);
    fs::remove(fallback);
    c.set_up();
    // When no file log is written the lines must appear in standard error; otherwise any standard
    // error output is accepted.
    EXPECT_EXIT(
        {
          if (::chdir(root_.c_str()) != 0) std::exit(1);
          ::setenv("ProgramData", program_data.c_str(), 1);
          ::unsetenv("RUST_LOG");
          ::setenv("RUST_LOG_STYLE", "never", 1);
          init_process_logger();
          log_info("kolva_helper", "[kolva-helper] starting service dispatcher");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.written.empty() ? c.expected : std::string())
        << c.name;
    if (c.written.empty()) {
      // The refused fall-back keeps only its owner's text.
      EXPECT_EQ(read(fallback), "someone else's\n") << c.name;
    } else {
      const std::string log = read(c.written);
      EXPECT_TRUE(std::regex_match(log, std::regex(c.expected))) << c.name << "\n" << log;
    }
    if (fs::is_directory(vpn)) {
      // Protected, or refused and left as it was.
      EXPECT_EQ(fs::status(vpn).permissions() & fs::perms::others_write, fs::perms::none) << c.name;
    }
  }
}

// A folder at the log file's path makes the open fail; start-up still runs and its line appears in
// standard error.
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
