/*
 * Checks how the tunnel's state records are stored: the JSON text that tun_state_text,
 * dns_backup_text and ipv6_backup_text produce, the paths built under APPDATA, the save functions
 * that replace a file whole, and the parsers and loaders that read the files back. Text is
 * compared byte for byte with fixture files kept beside this source. Parsing is checked in both an
 * object form and a positional array form, and a malformed or mistyped input must be refused as a
 * whole. Each test uses TempAppData so that writers only touch a scratch directory. A debug
 * rendering of TunState is pinned at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/file_io.hpp"
#include "base/os_error.hpp"
#include "support/temp_appdata.hpp"
#include "tunnel/tun_state.hpp"

namespace kolva {
namespace {

using testing::read_file;
using testing::TempAppData;
using testing::write_file;

// Finds the fixture through __FILE__, so the working directory does not matter. A missing file
// records a failure that names it, then returns empty text, so the comparison that follows also
// fails instead of throwing.
std::string fixture(const char* name) {
  auto text = read_file(std::filesystem::path(__FILE__).parent_path() / "fixtures" / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Every field is set, including a pid and two bypass addresses, and this must match
// tun_state_final.json. adapter_created stays false, so the output mixes a default value with set
// ones.
TunState final_state() {
  return TunState{.adapter_name = "kolva-tun0",
                  .adapter_created = false,
                  .route_added = true,
                  .dns_protected = true,
                  .ipv6_blocked = true,
                  .xray_pid = 4321,
                  .bypass_ips = {"203.0.113.5", "198.51.100.7"},
                  .dns_set = true};
}

// Only three fields are set; the others keep TunState's defaults (no pid, an empty list, false
// flags), as the debug form at the end shows. This must match tun_state_partial.json.
TunState partial_state() {
  return TunState{.adapter_name = "kolva-tun0", .dns_protected = true, .ipv6_blocked = true};
}

// --- file texts -----------------------------------------------------------------------------

TEST(RecordFileText, MatchesTheFixturesByteForByte) {
  EXPECT_EQ(tun_state_text(final_state()).value(), fixture("tun_state_final.json"));
  EXPECT_EQ(tun_state_text(partial_state()).value(), fixture("tun_state_partial.json"));
  // DnsBackup{0} holds a previous value of zero, while DnsBackup{} holds none, so the two must
  // produce different texts.
  EXPECT_EQ(dns_backup_text(DnsBackup{0}).value(), fixture("dns_backup_zero.json"));
  EXPECT_EQ(dns_backup_text(DnsBackup{}).value(), fixture("dns_backup_absent.json"));
  EXPECT_EQ(ipv6_backup_text(Ipv6Backup{true}).value(), fixture("ipv6_backup.json"));
  // Output puts a newline after the opening brace, indents by two spaces and has no newline after
  // the closing brace.
  EXPECT_EQ(ipv6_backup_text(Ipv6Backup{false}).value(), "{\n  \"route_added\": false\n}");
  // The largest 32-bit unsigned value must be written as a plain integer, with no sign and no
  // exponent.
  EXPECT_EQ(dns_backup_text(DnsBackup{4294967295u}).value(), "{\n  \"previous_value\": 4294967295\n}");
}

TEST(RecordFileText, EscapesQuotesBackslashesAndControlCharactersOnly) {
  TunState state = partial_state();
  // Holds a quote, a backslash, two controls with no short escape, the five controls that have
  // one, a slash, DEL and two non-ASCII characters.
  state.adapter_name = "a\"b\\c\x01\x1f\t\n\r\b\f/\x7f\u0416\u2014";
  std::string text = tun_state_text(state).value();
  EXPECT_NE(text.find(R"("adapter_name": "a\"b\\c\u0001\u001f\t\n\r\b\f/)"
                      "\x7f\u0416\u2014\","),
            std::string::npos)
      << text;
  // Parsing the written text gives back the same record, escapes included.
  EXPECT_EQ(parse_tun_state(text), state);
}

TEST(RecordFileText, TextThatIsNotUtf8CannotBeSerialisedAndNothingIsWritten) {
  TempAppData appdata;
  TunState state = partial_state();
  // A 0xff byte can never occur in UTF-8, so this name cannot be written as JSON text.
  state.adapter_name = "bad\xff";
  auto saved = save_state(state);
  ASSERT_FALSE(saved.has_value());
  // The serialisation error carries the state writer's own prefix.
  EXPECT_TRUE(saved.error().starts_with("tun_ctrl: serialize state: ")) << saved.error();
  // Serialising comes before any file is written, so no file appears at the state path.
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

// --- paths and writers ------------------------------------------------------------------------

TEST(StateDirectory, IsAppDataJoinedWithKolvaVpn) {
  TempAppData appdata;
  EXPECT_EQ(state_directory(), appdata.root() / "kolva-vpn");
  EXPECT_EQ(state_path(), appdata.root() / "kolva-vpn" / "tun_state.json");
  EXPECT_EQ(dns_backup_path(), appdata.root() / "kolva-vpn" / "dns_backup.json");
  EXPECT_EQ(ipv6_backup_path(), appdata.root() / "kolva-vpn" / "ipv6_backup.json");
  // Computing a path has no side effect on the file system.
  EXPECT_FALSE(std::filesystem::exists(state_directory())) << "only writers create it";
  EXPECT_EQ(load_state(), std::nullopt);
  // load_state on a missing directory gives nullopt and still creates nothing.
  EXPECT_FALSE(std::filesystem::exists(state_directory())) << "readers never create it";
}

TEST(StateDirectory, FallsBackToTheTemporaryDirectoryWhenAppDataIsUnsetOrNotUnicode) {
  // TMPDIR is not covered by TempAppData, so it is saved here and put back by hand at the end.
  TempAppData scratch;  // restores APPDATA afterwards
  // The value is copied into a string at once, because setenv below may invalidate the pointer
  // getenv returned; old_tmp is used afterwards only as a flag.
  const char* old_tmp = ::getenv("TMPDIR");
  std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", scratch.root().c_str(), 1);

  ::unsetenv("APPDATA");
  // With APPDATA unset, the state directory moves under TMPDIR.
  EXPECT_EQ(state_directory(), scratch.root() / "kolva-vpn");
  // Writing follows the fallback, and the text is the same as under APPDATA.
  ASSERT_TRUE(save_state(partial_state()).has_value());
  EXPECT_EQ(read_file(scratch.root() / "kolva-vpn" / "tun_state.json"), fixture("tun_state_partial.json"));

  ::setenv("APPDATA", "/not-\xff-unicode", 1);
  EXPECT_EQ(state_directory(), scratch.root() / "kolva-vpn");

  if (old_tmp) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(SaveState, CreatesTheDirectoryAndReplacesTheFileWhole) {
  TempAppData appdata;
  // This file is larger than either fixture, so a write that overwrote in place without truncating
  // would leave old bytes behind; the byte-exact comparisons below would catch that.
  write_file(state_path(), std::string(5000, 'x'));
  ASSERT_TRUE(save_state(final_state()).has_value());
  EXPECT_EQ(read_file(state_path()), fixture("tun_state_final.json"));
  // A second save replaces the longer text with the shorter partial text.
  ASSERT_TRUE(save_state(partial_state()).has_value());
  EXPECT_EQ(read_file(state_path()), fixture("tun_state_partial.json"));
  EXPECT_EQ(load_state(), partial_state());
  // A successful save leaves no temporary sibling of the target behind.
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(state_path())));

  ::setenv("APPDATA", (appdata.root() / "missing" / "parents").c_str(), 1);
  ASSERT_TRUE(save_state(partial_state()).has_value());
  EXPECT_EQ(read_file(appdata.root() / "missing" / "parents" / "kolva-vpn" / "tun_state.json"),
            fixture("tun_state_partial.json"));
}

// Each writer starts its errors with its own module tag and calls its record either "state" or
// "backup". Two failures are forced: one while creating the directory, one at the final write.
TEST(RecordWriters, ReportTheirOwnErrorTexts) {
  // One row per writer: a label, a call that saves a fixed record, the function that gives that
  // record's path, and the expected error prefix.
  struct Case {
    const char* name;
    std::expected<void, std::string> (*save)();
    std::filesystem::path (*path)();
    const char* prefix;
  };
  // The record values do not matter here, since every failure comes from the file system.
  const Case cases[] = {
      {"state", [] { return save_state(TunState{}); }, state_path, "tun_ctrl: "},
      {"dns backup", [] { return save_dns_backup(DnsBackup{}); }, dns_backup_path, "dns_protection: "},
      {"ipv6 backup", [] { return save_ipv6_backup(Ipv6Backup{true}); }, ipv6_backup_path, "ipv6_block: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The write error says "write state:" for the state file and "write backup:" for both backups.
    const std::string noun = std::string(c.name) == "state" ? "state" : "backup";
    {
      // The base path is a file, so the state directory cannot be made.
      TempAppData appdata;
      // A regular file is used as APPDATA, so creating the state directory under it fails with
      // ENOTDIR, and the error text comes from os_error_text.
      write_file(appdata.root() / "file", "x");
      ::setenv("APPDATA", (appdata.root() / "file").c_str(), 1);
      EXPECT_EQ(c.save().error(), std::string(c.prefix) + "create_dir_all: " + os_error_text(ENOTDIR));
    }
    {
      // The target is a directory: nothing can be renamed over it, and it stays as it was.
      TempAppData appdata;
      // A directory sits at the target path, so the final write fails with EISDIR.
      std::filesystem::create_directories(c.path());
      EXPECT_EQ(c.save().error(), std::string(c.prefix) + "write " + noun + ": " + os_error_text(EISDIR));
      // The failed write must leave the directory in place and no temporary file beside it.
      EXPECT_TRUE(std::filesystem::is_directory(c.path()));
      EXPECT_FALSE(std::filesystem::exists(temporary_sibling(c.path())));
    }
  }
}

// --- reading ----------------------------------------------------------------------------------

TEST(ParseTunState, AcceptsBothFormsWithTheirDefaults) {
  // Only the five required fields are set; a missing pid, an empty list and a false dns_set are
  // the defaults that the other cases give explicitly.
  TunState minimal{.adapter_name = "a", .adapter_created = true, .route_added = false, .dns_protected = true};
  TunState with_pid = minimal;
  // The largest 32-bit pid is accepted.
  with_pid.xray_pid = 4294967295u;
  TunState with_list = with_pid;
  with_list.bypass_ips = {"1.2.3.4"};
  struct Case {
    const char* text;
    TunState expected;
  };
  // In the object form, keys may come in any order, explicit null, [] and false equal absent
  // fields, and unknown keys are skipped. In the array form, fields are read by position: five
  // required values and the pid, then an optional list and dns_set. Space, tab, CR and LF may
  // surround the value.
  const Case cases[] = {
      {R"({"adapter_name":"a","adapter_created":true,"route_added":false,"dns_protected":true,"ipv6_blocked":false})",
       minimal},
      {R"({"ipv6_blocked":false,"dns_protected":true,"route_added":false,"adapter_created":true,"adapter_name":"a",
           "xray_pid":null,"bypass_ips":[],"dns_set":false})",
       minimal},
      {R"({"adapter_name":"a","adapter_created":true,"route_added":false,"dns_protected":true,"ipv6_blocked":false,
           "xray_pid":4294967295})",
       with_pid},
      {R"({"adapter_name":"a","adapter_created":true,"route_added":false,"dns_protected":true,"ipv6_blocked":false,
           "other":{"x":[1,2.5,"y",null,true]},"xray_pid":4294967295,"bypass_ips":["1.2.3.4"]})",
       with_list},
      {R"(["a",true,false,true,false,null])", minimal},
      {R"(["a",true,false,true,false,4294967295,["1.2.3.4"]])", with_list},
      {R"(["a",true,false,true,false,null,[],false])", minimal},
      {" \t\r\n[\"a\",true,false,true,false,null] \t\r\n", minimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tun_state(c.text), c.expected);
  }
  // Both fixtures read back to the records that produced them.
  EXPECT_EQ(parse_tun_state(fixture("tun_state_final.json")), final_state());
  EXPECT_EQ(parse_tun_state(fixture("tun_state_partial.json")), partial_state());
  TunState set = minimal;
  set.dns_set = true;
  // The eighth array element sets dns_set.
  EXPECT_EQ(parse_tun_state(R"(["a",true,false,true,false,null,[],true])"), set);
}

// Every input here must give nullopt; a record is never returned half-read.
TEST(ParseTunState, RefusesEveryViolationWhole) {
  // Holds four of the five required fields, so each case adds ipv6_blocked itself (or leaves it
  // out) along with the violation it tests.
  const char* base = R"("adapter_name":"a","adapter_created":true,"route_added":false,"dns_protected":true)";
  auto object = [&](const std::string& more) { return "{" + std::string(base) + more + "}"; };
  // The refusals cover the following. Declared keys may not repeat. The pid must be a plain
  // non-negative integer below 2^32: no fraction, exponent, minus zero, string or bool. Flags must
  // be JSON booleans. The list must be an array of strings. dns_set may not be null, although the
  // pid may. Nothing may follow the value, and no byte-order mark may precede it. Keys are
  // case-sensitive. The array form takes six to eight elements, and its seventh may not be null.
  const std::string cases[] = {
      "",
      "{}",
      "[]",
      "null",
      "\"text\"",
      "42",
      object(""),                                             // "ipv6_blocked" missing
      object(R"(,"ipv6_blocked":false,"adapter_name":"a")"),  // a key twice, even with the same value
      object(R"(,"ipv6_blocked":false,"other":[1,)"),         // unknown key with malformed JSON
      object(R"(,"ipv6_blocked":false,"other":nul)"),
      object(R"(,"ipv6_blocked":false,"xray_pid":-1)"),
      object(R"(,"ipv6_blocked":false,"xray_pid":4294967296)"),
      object(R"(,"ipv6_blocked":false,"xray_pid":1.5)"),
      object(R"(,"ipv6_blocked":false,"xray_pid":1.0)"),
      object(R"(,"ipv6_blocked":false,"xray_pid":1e3)"),
      object(R"(,"ipv6_blocked":false,"xray_pid":-0)"),
      object(R"(,"ipv6_blocked":false,"xray_pid":"12")"),
      object(R"(,"ipv6_blocked":false,"xray_pid":true)"),
      object(R"(,"ipv6_blocked":0)"),
      object(R"(,"ipv6_blocked":"false")"),
      object(R"(,"ipv6_blocked":null)"),
      object(R"(,"ipv6_blocked":false,"bypass_ips":["1.2.3.4",5])"),
      object(R"(,"ipv6_blocked":false,"bypass_ips":"1.2.3.4")"),
      object(R"(,"ipv6_blocked":false,"bypass_ips":null)"),
      object(R"(,"ipv6_blocked":false,"dns_set":null)"),
      object(R"(,"ipv6_blocked":false})") + "x",  // text after the value
      object(R"(,"ipv6_blocked":false)") + " {}",
      "\xEF\xBB\xBF" + object(R"(,"ipv6_blocked":false)"),  // byte-order mark
      object(R"(,"ipv6_blocked":false,"other":"\xff")"),    // not UTF-8
      R"({"ADAPTER_NAME":"a","adapter_created":true,"route_added":false,"dns_protected":true,"ipv6_blocked":false})",
      R"({"adapter_name":1,"adapter_created":true,"route_added":false,"dns_protected":true,"ipv6_blocked":false})",
      R"(["a",true,false,true,false])",                  // five elements
      R"(["a",true,false,true,false,null,[],false,1])",  // nine elements
      R"(["a",true,false,true,false,null,null])",
      R"([1,true,false,true,false,null])",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_tun_state(text), std::nullopt);
  }
}

// A key that the record does not declare is checked against the JSON grammar and nothing more:
// its value is thrown away, so only the grammar can make it fail.
TEST(ParseTunState, SkipsUndeclaredKeysByTheGrammarAlone) {
  // Carries all five required fields, so only the added tail decides the outcome.
  const std::string head =
      R"({"adapter_name":"a","adapter_created":true,"route_added":false,"dns_protected":true,"ipv6_blocked":false)";
  auto with = [&](const std::string& more) { return head + more + "}"; };
  // route_added and ipv6_blocked are false in the head, which matches their defaults.
  const TunState expected{.adapter_name = "a", .adapter_created = true, .dns_protected = true};
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Accepted cases show what is not checked in a skipped value: repeated undeclared keys, depth,
  // unpaired surrogates and the range of numbers. Refused cases each break the JSON grammar once.
  // The last two show that keys and declared strings are held to strict UTF-16 surrogate pairing.
  const Case cases[] = {
      {"an undeclared key twice", with(R"(,"other":1,"other":2)"), true},
      {"nesting deeper than any limit",
       with(R"(,"other":)" + std::string(100000, '[') + "{}" + std::string(100000, ']')), true},
      {"objects nested deeply",
       with(R"(,"other":)" +
            [] {
              std::string deep;
              for (int i = 0; i < 5000; ++i)
                deep += R"({"k":[)";
              for (int i = 0; i < 5000; ++i)
                deep += "]}";
              return deep;
            }()),
       true},
      {"unpaired surrogate escapes", with(R"(,"other":["\udc00\ud800x",{"\ud800":0}])"), true},
      {"a number too large for a double", with(R"(,"other":1e400)"), true},
      {"every kind of value",
       with(R"(,"o":{"a":[-0,0.5e-3,1E+2,"\"\\\/\b\f\n\r\t\u00e9",true,false,null,[],{}]})"), true},
      {"nesting left open", with(R"(,"other":)" + std::string(100000, '[')), false},
      {"a trailing comma in a list", with(R"(,"other":[1,])"), false},
      {"a trailing comma in an object", with(R"(,"other":{"k":1,})"), false},
      {"a missing colon", with(R"(,"other":{"k" 1})"), false},
      {"a key that is no string", with(R"(,"other":{k:1})"), false},
      {"a leading zero", with(R"(,"other":01)"), false},
      {"a fraction without digits", with(R"(,"other":1.)"), false},
      {"an exponent without digits", with(R"(,"other":1e+)"), false},
      {"a lone minus", with(R"(,"other":-)"), false},
      {"a bad escape", with(R"(,"other":"\x")"), false},
      {"a short unicode escape", with(R"(,"other":"\u12")"), false},
      {"a raw control character", with(",\"other\":\"a\tb\""), false},
      {"an unknown word", with(R"(,"other":nan)"), false},
      {"a bracket closed by a brace", with(R"(,"other":[1})"), false},
      // Keys are read strictly wherever they decide a field, and so are declared values.
      {"an unpaired surrogate in a key", with(R"(,"\udc00":1)"), false},
      {"an unpaired surrogate in a declared text", with(R"(,"bypass_ips":["\ud800"])"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_tun_state(c.text), c.accepted ? std::optional(expected) : std::nullopt);
  }
  // Escapes in a key are read before it is matched, so an escaped name is the field itself.
  EXPECT_EQ(parse_tun_state(with(R"(,"dns\u005fset":true)"))->dns_set, true);
  // The escaped key reads as adapter_name, so together with the head's own adapter_name it makes a
  // duplicate key and the whole text is refused.
  EXPECT_EQ(parse_tun_state(R"({"adapter\u005fname":"b",)" + head.substr(1) + "}"), std::nullopt);
}

// A DNS backup's previous_value is optional and may be null, while an IPv6 backup's route_added is
// required and must be a boolean. Each has a one-element array form, and both refuse duplicate
// keys and wrong types.
TEST(ParseBackups, FollowTheirOwnRequiredFields) {
  struct DnsCase {
    const char* text;
    std::optional<DnsBackup> expected;
  };
  const DnsCase dns_cases[] = {
      {"{}", DnsBackup{}},
      {R"({"previous_value":null})", DnsBackup{}},
      {R"({"previous_value":7,"x":[]})", DnsBackup{7}},
      {"[null]", DnsBackup{}},
      {"[4294967295]", DnsBackup{4294967295u}},
      {"[]", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"previous_value":-1})", std::nullopt},
      {R"({"previous_value":"1"})", std::nullopt},
      {R"({"previous_value":1,"previous_value":1})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const DnsCase& c : dns_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_dns_backup(c.text), c.expected);
  }
  struct Ipv6Case {
    const char* text;
    std::optional<Ipv6Backup> expected;
  };
  const Ipv6Case ipv6_cases[] = {
      {R"({"route_added":true})", Ipv6Backup{true}},
      {R"({"route_added":false})", Ipv6Backup{false}},
      {"[true]", Ipv6Backup{true}},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"[true,true]", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"route_added":"true"})", std::nullopt},
      {R"({"route_added":null})", std::nullopt},
  };
  for (const Ipv6Case& c : ipv6_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv6_backup(c.text), c.expected);
  }
}

TEST(LoadState, GivesNothingForMissingEmptyOrRefusedFilesAndLeavesThemAlone) {
  TempAppData appdata;
  EXPECT_EQ(load_state(), std::nullopt);
  // An empty file, an object missing fields and a truncated text all load as nothing, and each
  // file keeps its exact contents.
  for (const char* text : {"", "{}", "{\"adapter_name\":"}) {
    write_file(state_path(), text);
    EXPECT_EQ(load_state(), std::nullopt);
    EXPECT_EQ(read_file(state_path()), text);
  }
  write_file(state_path(), fixture("tun_state_final.json"));
  EXPECT_EQ(load_state(), final_state());
  // The same "{}" text is a valid DNS backup with no value, but a refused IPv6 backup, because
  // route_added is required there.
  write_file(dns_backup_path(), "{}");
  EXPECT_EQ(load_dns_backup(), DnsBackup{});
  write_file(ipv6_backup_path(), "{}");
  EXPECT_EQ(load_ipv6_backup(), std::nullopt);
  EXPECT_EQ(read_file(ipv6_backup_path()), "{}");
}

// --- debug form -------------------------------------------------------------------------------

TEST(TunStateDebugForm, ShowsEveryFieldInOrder) {
  EXPECT_EQ(debug_form(final_state()),
            R"(TunState { adapter_name: "kolva-tun0", adapter_created: false, route_added: true, )"
            R"(dns_protected: true, ipv6_blocked: true, xray_pid: Some(4321), )"
            R"(bypass_ips: ["203.0.113.5", "198.51.100.7"], dns_set: true })");
  EXPECT_EQ(debug_form(partial_state()),
            R"(TunState { adapter_name: "kolva-tun0", adapter_created: false, route_added: false, )"
            R"(dns_protected: true, ipv6_blocked: true, xray_pid: None, bypass_ips: [], dns_set: false })");
  TunState odd = partial_state();
  odd.adapter_name = "C:\\wg \"a\"\t\n\r\x01\x7f\u0416";
  // A pid of zero shows as Some(0), so zero stays distinct from no pid.
  odd.xray_pid = 0;
  EXPECT_EQ(
      debug_form(odd),
      "TunState { adapter_name: \"C:\\\\wg \\\"a\\\"\\t\\n\\r\\u{1}\\u{7f}\u0416\", adapter_created: false, "
      "route_added: false, dns_protected: true, ipv6_blocked: true, xray_pid: Some(0), bypass_ips: [], "
      "dns_set: false }");
}

}  // namespace
}  // namespace kolva
