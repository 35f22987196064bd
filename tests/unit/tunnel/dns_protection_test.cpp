/*
 * Checks how DNS protection sets the DisableSmartNameResolution policy value to 1 and later puts
 * back what was in force before. FakeRegistry records calls and fails on request, and TempAppData
 * gives each test a fresh folder for the JSON backup file. Apply records the earlier value in the
 * backup before writing the registry. Restore reads the backup, then writes or deletes the value,
 * and removes the file even when the registry step fails. A kept backup survives a second apply
 * only while the value in force still reads as this code's own 1, so a value set in between is
 * what restore brings back.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/fake_registry.hpp"
#include "base/os_error.hpp"
#include "support/log_capture.hpp"
#include "support/temp_appdata.hpp"
#include "tunnel/dns_protection.hpp"
#include "tunnel/tun_state.hpp"

namespace kolva {
namespace {

using testing::CapturedLine;
using testing::FakeRegistry;
using testing::LogCapture;
using testing::read_file;
using testing::TempAppData;
using testing::write_file;

constexpr const char* kKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr const char* kValue = "DisableSmartNameResolution";
constexpr const char* kTarget = "kolva_helper_lib::dns_protection";

// Little-endian REG_DWORD bytes, e.g. dword(7) gives {7, 0, 0, 0}; registry contents are compared
// against this form.
RegistryValue dword(std::uint32_t n) {
  return {registry_type::kDword,
          {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
           static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
}

// Exact backup file text with a two-space indent; e.g. backup_text("0") records an earlier 0, and
// "null" records that no usable value existed.
std::string backup_text(const char* value) {
  return std::string("{\n  \"previous_value\": ") + value + "\n}";
}

constexpr testing::LineBuilder info{LogLevel::info, kTarget};
constexpr testing::LineBuilder debug{LogLevel::debug, kTarget};
constexpr testing::LineBuilder warn{LogLevel::warn, kTarget};

// The info line apply logs, where previous is shown as Some(n) or None.
std::string applied_line(const char* previous) {
  return std::string("[dns_protection] DisableSmartNameResolution set to 1 (previous: ") + previous +
         ") \u2014 A2-risk: may require reboot on some Windows builds";
}

struct PolicyCase {
  const char* name;
  std::optional<RegistryValue> before;  // the value in force; no key at all when absent
  const char* backup;                   // what the apply records
  const char* previous_shown;
  std::optional<std::uint32_t> restored;  // REG_DWORD after the restore; deleted when absent
};

// Only a REG_DWORD of exactly four bytes or a REG_DWORD_BIG_ENDIAN counts as an earlier value; a
// string, a wrong-length REG_DWORD or REG_BINARY is recorded as null and deleted on restore. The
// big-endian bytes {0, 0, 0, 1} read as 1 and come back as an ordinary REG_DWORD 1.
TEST(DnsProtection, AppliesAndRestoresEachKindOfEarlierValue) {
  const PolicyCase cases[] = {
      {"no key", std::nullopt, "null", "None", std::nullopt},
      {"REG_DWORD 0", dword(0), "0", "Some(0)", 0},
      {"REG_DWORD 7", dword(7), "7", "Some(7)", 7},
      {"REG_SZ \"1\"", RegistryValue{registry_type::kString, {'1', 0, 0, 0}}, "null", "None", std::nullopt},
      {"REG_DWORD_BIG_ENDIAN 1", RegistryValue{registry_type::kDwordBigEndian, {0, 0, 0, 1}}, "1", "Some(1)",
       1},
      {"REG_DWORD of eight bytes", RegistryValue{registry_type::kDword, {1, 0, 0, 0, 0, 0, 0, 0}}, "null",
       "None", std::nullopt},
      {"REG_DWORD of two bytes", RegistryValue{registry_type::kDword, {1, 0}}, "null", "None", std::nullopt},
      {"REG_BINARY of four bytes", RegistryValue{registry_type::kBinary, {1, 0, 0, 0}}, "null", "None",
       std::nullopt},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh APPDATA per case, so no backup carries over from one case into the next.
    TempAppData appdata;
    FakeRegistry registry;
    if (c.before) {
      registry.keys.insert(kKey);
      registry.values[kKey][kValue] = *c.before;
    }
    {
      // Scoped to the apply, so restore's lines are captured on their own.
      LogCapture log;
      ASSERT_TRUE(apply_dns_protection(registry).has_value());
      EXPECT_EQ(read_file(dns_backup_path()), backup_text(c.backup));
      EXPECT_EQ(registry.value(kKey, kValue), dword(1));
      EXPECT_EQ(log.lines(), std::vector<CapturedLine>{info(applied_line(c.previous_shown))});
    }
    // Cleared so only the restore's registry calls are compared.
    registry.calls.clear();
    LogCapture log;
    ASSERT_TRUE(restore_smart_resolution(registry).has_value());
    EXPECT_FALSE(std::filesystem::exists(dns_backup_path()));
    EXPECT_TRUE(registry.keys.contains(kKey)) << "the key is never deleted";
    EXPECT_EQ(registry.open_keys, 0);
    if (c.restored) {
      EXPECT_EQ(registry.value(kKey, kValue), dword(*c.restored));
      EXPECT_EQ(log.lines(),
                std::vector<CapturedLine>{info("[dns_protection] DisableSmartNameResolution restored to " +
                                               std::to_string(*c.restored))});
      // A value to put back goes through create with 0x20006, a set and a close; an absent one
      // instead opens the existing key with the same mask and deletes the value.
      EXPECT_EQ(registry.calls,
                (std::vector<std::string>{std::string("create ") + kKey + " 0x20006",
                                          std::string("set ") + kValue + " " + std::to_string(*c.restored),
                                          "close"}));
    } else {
      EXPECT_EQ(registry.value(kKey, kValue), std::nullopt);
      EXPECT_EQ(log.lines(),
                std::vector<CapturedLine>{
                    info("[dns_protection] DisableSmartNameResolution deleted (restored to absent)")});
      EXPECT_EQ(registry.calls, (std::vector<std::string>{std::string("open ") + kKey + " 0x20006",
                                                          std::string("delete ") + kValue, "close"}));
    }
  }
}

// Apply reads and writes through separate handles: one opened with 0x20019 for the query and
// closed, then one created with 0x20006 for the set.
TEST(DnsProtection, ApplyReadsWithKeyReadAndWritesWithKeyWrite) {
  TempAppData appdata;
  FakeRegistry registry;
  registry.keys.insert(kKey);
  registry.values[kKey][kValue] = dword(0);
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  EXPECT_EQ(registry.calls,
            (std::vector<std::string>{
                std::string("open ") + kKey + " 0x20019", std::string("query ") + kValue, "close",
                std::string("create ") + kKey + " 0x20006", std::string("set ") + kValue + " 1", "close"}));
}

// The second apply finds its own 1 in force and keeps the backup of 0; its log line still shows
// that earlier 0, not the 1 it found.
TEST(DnsProtection, ASecondApplyKeepsTheFirstBackupSoTheUsersValueComesBack) {
  TempAppData appdata;
  FakeRegistry registry;
  registry.keys.insert(kKey);
  registry.values[kKey][kValue] = dword(0);
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  LogCapture log;
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  EXPECT_EQ(log.lines(), std::vector<CapturedLine>{info(applied_line("Some(0)"))});
  EXPECT_EQ(read_file(dns_backup_path()), backup_text("0"));
  ASSERT_TRUE(restore_smart_resolution(registry).has_value());
  EXPECT_EQ(registry.value(kKey, kValue), dword(0));

  // Without any earlier value the kept backup says so, and the value is deleted at the end.
  registry.values.clear();
  // The restore removed the backup file, so this first apply records null afresh and the second
  // keeps it.
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  EXPECT_EQ(read_file(dns_backup_path()), backup_text("null"));
  ASSERT_TRUE(restore_smart_resolution(registry).has_value());
  EXPECT_EQ(registry.value(kKey, kValue), std::nullopt);
}

// A kept backup is reused only when the value in force reads as 1 from either DWORD type. Any
// other value in force, including none or a string, replaces the backup with what is there now.
TEST(DnsProtection, AKeptBackupGivesWayWhenTheValueInForceIsNotOurs) {
  struct Case {
    const char* name;
    const char* backup_before;
    std::optional<RegistryValue> in_force;
    const char* backup_after;
  };
  const Case cases[] = {
      {"our 1 over the user's 0", "0", dword(1), "0"},
      {"our 1 over an absent value", "null", dword(1), "null"},
      {"our 1, big-endian", "5", RegistryValue{registry_type::kDwordBigEndian, {0, 0, 0, 1}}, "5"},
      {"0 set since the backup", "null", dword(0), "0"},
      {"7 set since the backup", "0", dword(7), "7"},
      {"value deleted since the backup", "7", std::nullopt, "null"},
      {"a string \"1\" is not ours", "0", RegistryValue{registry_type::kString, {'1', 0, 0, 0}}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData appdata;
    write_file(dns_backup_path(), backup_text(c.backup_before));
    FakeRegistry registry;
    registry.keys.insert(kKey);
    if (c.in_force) registry.values[kKey][kValue] = *c.in_force;
    ASSERT_TRUE(apply_dns_protection(registry).has_value());
    EXPECT_EQ(read_file(dns_backup_path()), backup_text(c.backup_after));
  }
}

// The backup is written before the failing set, so its null survives. The next apply finds 0
// rather than its own 1 and replaces that null with 0.
TEST(DnsProtection, AValueSetAfterAFailedApplyIsWhatTheRestoreBringsBack) {
  TempAppData appdata;
  FakeRegistry registry;
  // The first apply records "no value" and then cannot write the registry.
  registry.set_error = 5;
  ASSERT_FALSE(apply_dns_protection(registry).has_value());
  EXPECT_EQ(read_file(dns_backup_path()), backup_text("null"));
  // An administrator sets 0; the next apply must not bring "no value" back over it.
  registry.set_error.reset();
  registry.values[kKey][kValue] = dword(0);
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  ASSERT_TRUE(restore_smart_resolution(registry).has_value());
  EXPECT_EQ(registry.value(kKey, kValue), dword(0));
}

// A truncated JSON backup is overwritten with the current state, null here since no key exists.
TEST(DnsProtection, ApplyReplacesABackupThatCannotBeRead) {
  TempAppData appdata;
  FakeRegistry registry;
  write_file(dns_backup_path(), "{\"previous_value\": ");
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  EXPECT_EQ(read_file(dns_backup_path()), backup_text("null"));
}

// The backup is prepared before the registry is touched, so both failures leave the fake registry
// without any key.
TEST(DnsProtection, ApplyFailuresBeforeTheRegistryLeaveItUntouched) {
  {
    TempAppData appdata;
    write_file(appdata.root() / "file", "x");
    ::setenv("APPDATA", (appdata.root() / "file").c_str(), 1);
    FakeRegistry registry;
    EXPECT_EQ(apply_dns_protection(registry).error(),
              "dns_protection: create_dir_all: " + os_error_text(ENOTDIR));
    EXPECT_TRUE(registry.keys.empty());
  }
  {
    TempAppData appdata;
    // A directory standing at the backup path makes the write fail with EISDIR.
    std::filesystem::create_directories(dns_backup_path());
    FakeRegistry registry;
    EXPECT_EQ(apply_dns_protection(registry).error(),
              "dns_protection: write backup: " + os_error_text(EISDIR));
    EXPECT_TRUE(registry.keys.empty());
  }
}

// Registry failures after the backup is written return an error naming the step, keep the null
// backup for a later restore, log nothing and leave no key handle open.
TEST(DnsProtection, ApplyRegistryFailuresKeepTheBackup) {
  struct Case {
    const char* name;
    void (*arm)(FakeRegistry&);
    std::string error;
  };
  const Case cases[] = {
      {"key", [](FakeRegistry& r) { r.create_error = 5; },
       "dns_protection: open/create registry key: " + os_error_text(5)},
      {"value", [](FakeRegistry& r) { r.set_error = 5; },
       "dns_protection: set DisableSmartNameResolution: " + os_error_text(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData appdata;
    FakeRegistry registry;
    c.arm(registry);
    LogCapture log;
    EXPECT_EQ(apply_dns_protection(registry).error(), c.error);
    EXPECT_EQ(read_file(dns_backup_path()), backup_text("null"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(registry.open_keys, 0);
  }
}

TEST(DnsProtection, ApplyTreatsAnUnreadableValueAsAbsent) {
  // Pointers to members let one body arm either the open or the query error; both make the stored
  // 0 unreadable, so apply records null and logs None.
  for (auto unreadable : {&FakeRegistry::open_error, &FakeRegistry::query_error}) {
    TempAppData appdata;
    FakeRegistry registry;
    registry.keys.insert(kKey);
    registry.values[kKey][kValue] = dword(0);
    registry.*unreadable = 5;
    LogCapture log;
    ASSERT_TRUE(apply_dns_protection(registry).has_value());
    EXPECT_EQ(read_file(dns_backup_path()), backup_text("null"));
    EXPECT_EQ(log.lines(), std::vector<CapturedLine>{info(applied_line("None"))});
  }
}

TEST(DnsProtection, RestoreWithoutAUsableBackupDoesNothing) {
  // A missing file, text that is not JSON, and JSON without the expected object all count as no
  // backup. Each gives a debug line, no registry call, and a file left exactly as it was.
  for (const char* text : {static_cast<const char*>(nullptr), "not json", "[]"}) {
    SCOPED_TRACE(text ? text : "no file");
    TempAppData appdata;
    if (text) write_file(dns_backup_path(), text);
    FakeRegistry registry;
    LogCapture log;
    ASSERT_TRUE(restore_smart_resolution(registry).has_value());
    EXPECT_EQ(log.lines(),
              std::vector<CapturedLine>{debug("[dns_protection] no backup file; restore is a no-op")});
    EXPECT_TRUE(registry.calls.empty());
    EXPECT_EQ(read_file(dns_backup_path()), text ? std::optional<std::string>(text) : std::nullopt);
  }
}

// With null backed up and no key present, restore neither creates the key nor logs anything, yet
// still removes the backup.
TEST(DnsProtection, RestoreOfAnAbsentValueWithoutTheKeyIsSilent) {
  TempAppData appdata;
  write_file(dns_backup_path(), backup_text("null"));
  FakeRegistry registry;
  LogCapture log;
  ASSERT_TRUE(restore_smart_resolution(registry).has_value());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(registry.keys.empty());
  EXPECT_FALSE(std::filesystem::exists(dns_backup_path()));
}

// A failed delete is not reported: the deletion is logged, success is returned and the backup
// removed.
TEST(DnsProtection, RestoreLogsTheDeletionEvenWhenTheValueWasGone) {
  TempAppData appdata;
  write_file(dns_backup_path(), backup_text("null"));
  FakeRegistry registry;
  registry.keys.insert(kKey);
  registry.delete_error = 5;
  LogCapture log;
  ASSERT_TRUE(restore_smart_resolution(registry).has_value());
  EXPECT_EQ(log.lines(), std::vector<CapturedLine>{info(
                             "[dns_protection] DisableSmartNameResolution deleted (restored to absent)")});
  EXPECT_FALSE(std::filesystem::exists(dns_backup_path()));
}

// Restore errors name their step, are logged once as a warning with the same text and returned.
// The backup is removed anyway, so a second restore only logs the no-op line.
TEST(DnsProtection, RestoreRegistryFailuresAreWarnedReturnedAndStillRemoveTheBackup) {
  struct Case {
    const char* name;
    void (*arm)(FakeRegistry&);
    std::string error;
  };
  const Case cases[] = {
      {"key", [](FakeRegistry& r) { r.create_error = 5; },
       "dns_protection: open key for restore: " + os_error_text(5)},
      {"value", [](FakeRegistry& r) { r.set_error = 13; },
       "dns_protection: restore value: " + os_error_text(13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData appdata;
    // A backed-up 0 makes restore create the key and set the value, the two steps the cases arm to
    // fail.
    write_file(dns_backup_path(), backup_text("0"));
    FakeRegistry registry;
    c.arm(registry);
    LogCapture log;
    EXPECT_EQ(restore_smart_resolution(registry).error(), c.error);
    EXPECT_EQ(log.lines(),
              std::vector<CapturedLine>{warn("[dns_protection] restore registry failed: " + c.error)});
    EXPECT_FALSE(std::filesystem::exists(dns_backup_path()));
    log.clear();
    EXPECT_TRUE(restore_smart_resolution(registry).has_value());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[dns_protection] no backup file; restore is a no-op"});
  }
}

}  // namespace
}  // namespace kolva
