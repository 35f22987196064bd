/*
 * Tests block_ipv6 and restore_ipv6 against a FakeProcessRunner that answers each netsh run from a
 * queued outcome. A LogCapture records the lines logged, and each case gets a fresh TempAppData so
 * ipv6_backup_path() starts in an empty folder. The block writes its backup before it runs netsh
 * and treats every netsh exit code as success. Only a netsh that cannot start, or a backup that
 * cannot be written, makes it fail. The restore runs netsh delete only when the backup says the
 * route was added, and it deletes a readable backup whatever netsh reports.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/fake_process_runner.hpp"
#include "base/os_error.hpp"
#include "support/log_capture.hpp"
#include "support/temp_appdata.hpp"
#include "tunnel/ipv6_block.hpp"
#include "tunnel/tun_state.hpp"

namespace kolva {
namespace {

using testing::CapturedLine;
using testing::FakeProcessRunner;
using testing::LogCapture;
using testing::read_file;
using testing::TempAppData;
using testing::write_file;

// The log target of lines from the shared code, such as the restore no-op messages.
constexpr const char* kTarget = "kolva_helper_lib::ipv6_block";
// Lines that report a netsh result are logged under this more specific target.
constexpr const char* kNetshTarget = "kolva_helper_lib::ipv6_block::windows_impl";
// Compared whole against the recorded arguments, so the order and every token matter. The delete
// list below has no metric argument.
const std::vector<std::string> kAdd = {"interface", "ipv6",        "add",      "route",
                                       "::/0",      "interface=1", "metric=1", "store=active"};
const std::vector<std::string> kDelete = {"interface", "ipv6",        "delete",      "route",
                                          "::/0",      "interface=1", "store=active"};

// stderr defaults to empty, so most cases give only the exit code and stdout.
ProcessOutput exited(std::uint32_t code, std::string out, std::string err = "") {
  return ProcessOutput{code, std::move(out), std::move(err)};
}

// name labels the case through SCOPED_TRACE, outcome is queued as the single netsh answer, and
// line is the only log line expected.
struct NetshCase {
  const char* name;
  std::expected<ProcessOutput, std::string> outcome;
  CapturedLine line;
};

// "already exists" is matched in any letter case and on stderr as well; any other text, such as
// the German one, is logged as a warning in lower case. Both streams are joined, stdout first. The
// exit code 0x7FFFFFFF prints in decimal as 2147483647, while 0xC0000005 prints in hex.
TEST(Ipv6Block, BlockWritesTheBackupFirstAndEveryNetshExitIsSuccess) {
  const NetshCase cases[] = {
      {"added",
       exited(0, "Ok.\r\n\r\n"),
       {LogLevel::info, kNetshTarget, "[ipv6_block] null-route ::/0 added via loopback"}},
      {"already there",
       exited(1, "The object already exists.\r\n\r\n"),
       {LogLevel::info, kNetshTarget, "[ipv6_block] null-route ::/0 already present (idempotent)"}},
      {"told on standard error in capitals",
       exited(1, "", "THE OBJECT ALREADY EXISTS."),
       {LogLevel::info, kNetshTarget, "[ipv6_block] null-route ::/0 already present (idempotent)"}},
      {"another language",
       exited(1, "Das Objekt ist bereits vorhanden.\r\n\r\n"),
       {LogLevel::warn, kNetshTarget,
        "[ipv6_block] netsh add route returned exit code: 1: das objekt ist bereits vorhanden.\r\n\r\n"}},
      {"Cyrillic, stdout then stderr, a broken byte",
       exited(1, "\xD0\x9E\xD0\x91\xD0\xAA\xD0\x95\xD0\x9A\xD0\xA2 \xff", "\xCE\x9F\xCE\xA3 X"),
       {LogLevel::warn, kNetshTarget,
        "[ipv6_block] netsh add route returned exit code: 1: "
        "\xD0\xBE\xD0\xB1\xD1\x8A\xD0\xB5\xD0\xBA\xD1\x82 "
        "\xEF\xBF\xBD\xCE\xBF\xCF\x82 x"}},
      {"a crash",
       exited(0xC0000005u, ""),
       {LogLevel::warn, kNetshTarget, "[ipv6_block] netsh add route returned exit code: 0xc0000005: "}},
      {"largest plain code",
       exited(0x7FFFFFFFu, "x"),
       {LogLevel::warn, kNetshTarget, "[ipv6_block] netsh add route returned exit code: 2147483647: x"}},
  };
  for (const NetshCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData appdata;
    FakeProcessRunner netsh;
    netsh.outcomes.push_back(c.outcome);
    LogCapture log;
    // Every case, including crashes and unknown text, counts as a successful block.
    ASSERT_TRUE(block_ipv6(netsh).has_value());
    // A single run per block, so a failing exit is not retried.
    ASSERT_EQ(netsh.calls.size(), 1u);
    EXPECT_EQ(netsh.calls[0].program, "netsh");
    EXPECT_EQ(netsh.calls[0].arguments, kAdd);
    EXPECT_EQ(log.lines(), std::vector<CapturedLine>{c.line});
    // The backup says route_added is true even when netsh reported an error, and it is written in
    // exactly this two-space layout.
    EXPECT_EQ(read_file(ipv6_backup_path()), "{\n  \"route_added\": true\n}");
  }
}

TEST(Ipv6Block, ANetshThatCannotStartFailsTheBlockAfterTheBackupWasWritten) {
  TempAppData appdata;
  FakeProcessRunner netsh;
  netsh.outcomes.push_back(
      std::unexpected(std::string("The system cannot find the file specified. (os error 2)")));
  LogCapture log;
  // A netsh that cannot start is the only netsh outcome that fails the block. Its message is
  // prefixed and nothing is logged.
  EXPECT_EQ(block_ipv6(netsh).error(),
            "ipv6_block: netsh spawn failed: The system cannot find the file specified. (os error 2)");
  EXPECT_TRUE(log.lines().empty());
  // The backup stays behind, so a later restore still tries to delete the route.
  EXPECT_EQ(load_ipv6_backup(), Ipv6Backup{true});
}

TEST(Ipv6Block, BackupFailuresLeaveTheRouteAlone) {
  {
    TempAppData appdata;
    write_file(appdata.root() / "file", "x");
    ::setenv("APPDATA", (appdata.root() / "file").c_str(), 1);
    FakeProcessRunner netsh;
    EXPECT_EQ(block_ipv6(netsh).error(), "ipv6_block: create_dir_all: " + os_error_text(ENOTDIR));
    EXPECT_TRUE(netsh.calls.empty());
  }
  {
    TempAppData appdata;
    // A folder sitting where the backup file belongs makes the write fail with EISDIR.
    std::filesystem::create_directories(ipv6_backup_path());
    FakeProcessRunner netsh;
    EXPECT_EQ(block_ipv6(netsh).error(), "ipv6_block: write backup: " + os_error_text(EISDIR));
    EXPECT_TRUE(netsh.calls.empty());
  }
}

TEST(Ipv6Block, RestoreRemovesTheRouteAndTheBackupWhateverNetshSays) {
  const NetshCase cases[] = {
      {"removed",
       exited(0, "Ok.\r\n\r\n"),
       {LogLevel::info, kNetshTarget, "[ipv6_block] null-route ::/0 removed"}},
      {"not there",
       exited(1, "Element not found.\r\n\r\n"),
       {LogLevel::info, kNetshTarget, "[ipv6_block] null-route ::/0 was not present (already removed)"}},
      {"another language",
       exited(1, "Element nicht gefunden.\r\n\r\n"),
       {LogLevel::warn, kNetshTarget,
        "[ipv6_block] netsh delete route returned exit code: 1: element nicht gefunden.\r\n\r\n"}},
      {"a crash",
       exited(0xC0000005u, "", ""),
       {LogLevel::warn, kNetshTarget, "[ipv6_block] netsh delete route returned exit code: 0xc0000005: "}},
  };
  for (const NetshCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData appdata;
    // A backup that records the route, so the restore has something to remove.
    write_file(ipv6_backup_path(), "{\n  \"route_added\": true\n}");
    FakeProcessRunner netsh;
    netsh.outcomes.push_back(c.outcome);
    LogCapture log;
    ASSERT_TRUE(restore_ipv6(netsh).has_value());
    ASSERT_EQ(netsh.calls.size(), 1u);
    EXPECT_EQ(netsh.calls[0].program, "netsh");
    EXPECT_EQ(netsh.calls[0].arguments, kDelete);
    EXPECT_EQ(log.lines(), std::vector<CapturedLine>{c.line});
    // The backup is removed whether netsh reported success, "not found", unknown text or a crash.
    EXPECT_FALSE(std::filesystem::exists(ipv6_backup_path()));
  }
}

TEST(Ipv6Block, RestoreReturnsAStartFailureAfterRemovingTheBackup) {
  TempAppData appdata;
  // "[true]" is not an object, yet netsh is run for it, so this form still reads as a route to
  // remove.
  write_file(ipv6_backup_path(), "[true]");
  FakeProcessRunner netsh;
  netsh.outcomes.push_back(std::unexpected(std::string("Access is denied. (os error 5)")));
  EXPECT_EQ(restore_ipv6(netsh).error(), "ipv6_block: netsh spawn failed: Access is denied. (os error 5)");
  // The backup is gone even though netsh never started, so the route is not tried again.
  EXPECT_FALSE(std::filesystem::exists(ipv6_backup_path()));
  // Created only now, so it captures the second restore alone.
  LogCapture log;
  EXPECT_TRUE(restore_ipv6(netsh).has_value());
  EXPECT_EQ(netsh.calls.size(), 1u) << "the second restore finds no backup";
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[ipv6_block] no backup file; restore is a no-op"});
}

TEST(Ipv6Block, RestoreWithoutARouteToRemoveRunsNoNetsh) {
  struct Case {
    const char* name;
    const char* backup;  // nullptr: no file
    CapturedLine line;
    bool backup_stays;
  };
  // Text that cannot be parsed, and an object without route_added, leave the file in place and log
  // the same no-backup line. Only route_added set to false removes the file.
  const Case cases[] = {
      {"no backup",
       nullptr,
       {LogLevel::debug, kTarget, "[ipv6_block] no backup file; restore is a no-op"},
       false},
      {"not JSON",
       "route_added=true",
       {LogLevel::debug, kTarget, "[ipv6_block] no backup file; restore is a no-op"},
       true},
      {"empty object",
       "{}",
       {LogLevel::debug, kTarget, "[ipv6_block] no backup file; restore is a no-op"},
       true},
      {"route_added false",
       "{\"route_added\": false}",
       {LogLevel::debug, kTarget, "[ipv6_block] backup says route_added=false; no route to remove"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData appdata;
    // A null backup leaves the folder with no file at all.
    if (c.backup) write_file(ipv6_backup_path(), c.backup);
    FakeProcessRunner netsh;
    LogCapture log;
    ASSERT_TRUE(restore_ipv6(netsh).has_value());
    EXPECT_TRUE(netsh.calls.empty());
    EXPECT_EQ(log.lines(), std::vector<CapturedLine>{c.line});
    // Whether the file survives depends on the case, as set in backup_stays.
    EXPECT_EQ(std::filesystem::exists(ipv6_backup_path()), c.backup_stays);
  }
}

}  // namespace
}  // namespace kolva
