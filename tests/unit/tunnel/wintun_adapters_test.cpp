/*
 * Tests delete_adapter_by_name, windows_parent_directory, cleanup_orphaned_adapters and the bridge
 * from the Wintun logger to the log, all against FakeWintunPlatform. The fake stands in for the
 * executable-path lookup, library loading, adapter-address queries and the library's exports.
 * Those exports are plain functions with no context argument, so they reach the fake through a
 * static pointer that the most recently constructed fake sets. Each test sets the fake's inputs,
 * runs the code, then compares the captured log lines, library calls, loaded paths and query
 * arguments. libraries_held must end at zero, so every library that was loaded has been released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8_text.hpp"
#include "service/orphan_cleanup.hpp"
#include "support/log_capture.hpp"
#include "tunnel/wintun_adapters.hpp"

namespace kolva {
namespace {

using testing::CapturedLine;
using testing::LogCapture;

// Log targets the captured lines must carry: one for deletion through the tunnel controller, one
// for orphan cleanup.
constexpr const char* kTun = "kolva_helper_lib::tun_ctrl::windows_impl";
constexpr const char* kOrphan = "kolva_helper_lib::orphan_cleanup::windows_impl";
// The default executable path; the library is expected in the same directory, as kLibraryPath.
constexpr char16_t kExe[] = u"C:\\Program Files\\Kolva VPN\\kolva-helper.exe";
constexpr char kLibraryPath[] = "C:\\Program Files\\Kolva VPN\\wintun.dll";
// The fake's error text for an unknown adapter, and the same text with the prefix the code adds
// after a failed open.
constexpr char kNotFound[] = "The system cannot find the file specified. (os error 2)";
constexpr char kOpenFailed[] =
    "WintunOpenAdapter failed: The system cannot find the file specified. (os error 2)";

// One process's view of the platform, with a "wintun.dll" whose exports act on a set of adapter
// names and record every call. Opened adapters are heap objects, so a handle that is never
// closed shows as a leak under the sanitizers.
class FakeWintunPlatform final : public WintunPlatform {
 public:
  // --- what a test sets up ---
  std::expected<std::u16string, std::string> exe = std::u16string(kExe);
  // When set, load_library fails with this text.
  std::optional<std::string> load_error;
  // Entry-point names for which lookup returns null.
  std::vector<std::string> missing_entry_points;
  // Adapter names, in UTF-8, that open_adapter finds; closing an adapter removes its name.
  std::vector<std::string> adapters;
  // The result of the bufferless size query. Only the value 111 also makes the fake report a
  // required size of 64.
  std::uint32_t size_query_result = 111;
  // The result of the query made with a buffer.
  std::uint32_t data_query_result = 0;
  // The friendly names reported for every query, whatever the buffer holds.
  std::vector<std::u16string> names;

  // --- what the code under test did ---
  std::vector<std::string> calls;  // the library's calls, in order
  // Every path passed to load_library, including loads that fail.
  std::vector<std::u16string> loaded_paths;
  // The number of Library objects alive now.
  int libraries_held = 0;
  // The arguments of one address query, with size as it was passed in.
  struct Query {
    std::uint32_t family;
    std::uint32_t flags;
    bool with_buffer;
    std::uint32_t size;
  };
  std::vector<Query> queries;
  // The callback given to WintunSetLogger, kept so that a test can call it.
  WintunLoggerCallback logger = nullptr;
  // Set by a failed open and returned by last_error_text.
  std::string last_error;

  // Registers this fake so the static exports can reach it; the destructor clears the pointer
  // again.
  FakeWintunPlatform() { current() = this; }
  ~FakeWintunPlatform() override { current() = nullptr; }

  // A function-local static, so the free functions below need no context pointer.
  static FakeWintunPlatform*& current() {
    static FakeWintunPlatform* platform = nullptr;
    return platform;
  }

  std::expected<std::u16string, std::string> current_exe() override { return exe; }

  std::expected<std::unique_ptr<LoadedLibrary>, std::string> load_library(std::u16string_view path) override {
    // The path is recorded before load_error is checked, so a failed load still counts as one
    // attempt.
    loaded_paths.emplace_back(path);
    if (load_error) return std::unexpected(*load_error);
    return std::make_unique<Library>(*this);
  }

  std::string last_error_text() override { return last_error; }

  std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t flags, std::byte* buffer,
                                       std::uint32_t& size) override {
    // A null buffer marks the size query; the size is recorded as the caller passed it.
    queries.push_back({family, flags, buffer != nullptr, size});
    if (buffer == nullptr) {
      // Any other result leaves size as it came in.
      if (size_query_result == 111) size = 64;
      return size_query_result;
    }
    return data_query_result;
  }

  std::vector<std::u16string> friendly_names(const std::byte* /*buffer*/) override { return names; }

 private:
  // Counts itself in libraries_held for as long as it lives, so a library that is never released
  // shows up in the test.
  class Library final : public LoadedLibrary {
   public:
    explicit Library(FakeWintunPlatform& platform) : platform_(platform) { ++platform_.libraries_held; }
    ~Library() override { --platform_.libraries_held; }
    // Every lookup is recorded as "lookup <name>". A listed missing name gives null. The four
    // implemented exports give the matching static function, and any other name gives
    // never_called.
    LibraryEntryPoint entry_point(const char* name) override {
      platform_.calls.push_back(std::string("lookup ") + name);
      const auto& missing = platform_.missing_entry_points;
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) return nullptr;
      const std::map<std::string, LibraryEntryPoint> exports = {
          {"WintunSetLogger", reinterpret_cast<LibraryEntryPoint>(&set_logger)},
          {"WintunOpenAdapter", reinterpret_cast<LibraryEntryPoint>(&open_adapter)},
          {"WintunGetAdapterLUID", reinterpret_cast<LibraryEntryPoint>(&get_adapter_luid)},
          {"WintunCloseAdapter", reinterpret_cast<LibraryEntryPoint>(&close_adapter)}};
      auto found = exports.find(name);
      // Exports that the code looks up but must never call resolve to never_called, which fails
      // the test if it runs.
      return found != exports.end() ? found->second : &never_called;
    }

   private:
    FakeWintunPlatform& platform_;
  };

  struct Adapter {
    std::string name;
  };

  static void never_called() { ADD_FAILURE() << "an entry point that the service never calls was called"; }

  static void set_logger(WintunLoggerCallback callback) {
    current()->calls.push_back("WintunSetLogger");
    current()->logger = callback;
  }
  // Widens the NUL-terminated WintunChar name to UTF-16 and converts it to UTF-8, replacing
  // invalid units, so it can be matched against adapters. An unknown name sets last_error and
  // returns null. A known one returns a heap object that close_adapter frees.
  static WintunAdapterHandle open_adapter(const WintunChar* name) {
    std::u16string utf16;
    for (const WintunChar* p = name; *p != 0; ++p)
      utf16 += static_cast<char16_t>(*p);
    const std::string text = utf16_to_utf8_lossy(utf16);
    auto& self = *current();
    self.calls.push_back("WintunOpenAdapter " + text);
    if (std::find(self.adapters.begin(), self.adapters.end(), text) == self.adapters.end()) {
      self.last_error = kNotFound;
      return nullptr;
    }
    return new Adapter{text};
  }
  // Records the call and writes a fixed value.
  static void get_adapter_luid(WintunAdapterHandle adapter, std::uint64_t* luid) {
    current()->calls.push_back("WintunGetAdapterLUID " + static_cast<Adapter*>(adapter)->name);
    *luid = 0x1234;
  }
  // Closing removes the name from adapters, so in this fake a close is the deletion; it also frees
  // the object that open_adapter allocated.
  static void close_adapter(WintunAdapterHandle handle) {
    auto* adapter = static_cast<Adapter*>(handle);
    auto& self = *current();
    self.calls.push_back("WintunCloseAdapter " + adapter->name);
    std::erase(self.adapters, adapter->name);
    delete adapter;
  }
};

// The library's calls without the lookups, which have a test of their own.
std::vector<std::string> wintun_calls(const FakeWintunPlatform& platform) {
  std::vector<std::string> out;
  for (const auto& call : platform.calls)
    if (!call.starts_with("lookup ")) out.push_back(call);
  return out;
}

// The three calls one deletion makes: open the adapter, read its LUID, close it.
std::vector<std::string> open_and_delete(const std::string& name) {
  return {"WintunOpenAdapter " + name, "WintunGetAdapterLUID " + name, "WintunCloseAdapter " + name};
}

// Holds, for one deletion case: the setup, the expected log lines, the adapter calls, and the
// number of load attempts.
struct DeleteCase {
  const char* name;
  std::function<void(FakeWintunPlatform&)> setup;
  std::vector<CapturedLine> lines;
  std::vector<std::string> calls;
  std::size_t loads;
};

TEST(DeleteAdapterByName, LogsEachOutcomeAndReleasesTheLibrary) {
  const std::string cannot_load = "[tun_ctrl] tun_down: cannot load wintun.dll: ";
  const std::string load_from = std::string("tun_ctrl: load wintun.dll from ") + kLibraryPath + ": ";
  // Each case ends in exactly one log line. A found adapter logs at info. A missing one logs at
  // debug with the open error. Executable-path problems warn before any load. Load and entry-point
  // failures warn after one load attempt, with no library call.
  const DeleteCase cases[] = {
      {"the adapter is there",
       [](FakeWintunPlatform& p) {
         p.adapters = {"Ethernet", "kolva0"};
       },
       {{LogLevel::info, kTun, "[tun_ctrl] tun_down: adapter 'kolva0' deleted via open+delete"}},
       [] {
         // WintunSetLogger comes before the first open.
         std::vector<std::string> calls = {"WintunSetLogger"};
         for (auto& c : open_and_delete("kolva0"))
           calls.push_back(c);
         return calls;
       }(),
       1},
      {"the adapter is already gone",
       [](FakeWintunPlatform& p) { p.adapters = {"kolva1"}; },
       {{LogLevel::debug, kTun,
         std::string("[tun_ctrl] tun_down: adapter 'kolva0' not found (already removed): ") + kOpenFailed}},
       {"WintunSetLogger", "WintunOpenAdapter kolva0"},
       1},
      {"the executable's path is unknown",
       [](FakeWintunPlatform& p) { p.exe = std::unexpected("Access is denied. (os error 5)"); },
       {{LogLevel::warn, kTun, cannot_load + "tun_ctrl: current_exe: Access is denied. (os error 5)"}},
       {},
       0},
      {"the executable's path is a root",
       [](FakeWintunPlatform& p) { p.exe = u"C:\\"; },
       {{LogLevel::warn, kTun, cannot_load + "tun_ctrl: exe has no parent directory"}},
       {},
       0},
      {"the executable's path is a bare name, which would search the library anywhere",
       [](FakeWintunPlatform& p) { p.exe = u"kolva-helper.exe"; },
       {{LogLevel::warn, kTun, cannot_load + "tun_ctrl: exe has no parent directory"}},
       {},
       0},
      {"the library does not load",
       [](FakeWintunPlatform& p) {
         p.load_error = "The specified module could not be found. (os error 126)";
       },
       {{LogLevel::warn, kTun,
         cannot_load + load_from + "The specified module could not be found. (os error 126)"}},
       {},
       1},
      {"the last entry point is missing",
       [](FakeWintunPlatform& p) {
         p.adapters = {"kolva0"};
         p.missing_entry_points = {"WintunSendPacket"};
       },
       {{LogLevel::warn, kTun, cannot_load + load_from + "missing entry point WintunSendPacket"}},
       {},
       1},
      {"the first entry point is missing",
       [](FakeWintunPlatform& p) {
         p.adapters = {"kolva0"};
         p.missing_entry_points = {"WintunCreateAdapter"};
       },
       {{LogLevel::warn, kTun, cannot_load + load_from + "missing entry point WintunCreateAdapter"}},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWintunPlatform platform;
    c.setup(platform);
    LogCapture capture;
    delete_adapter_by_name(platform, "kolva0");
    EXPECT_EQ(capture.lines(), c.lines);
    EXPECT_EQ(wintun_calls(platform), c.calls);
    EXPECT_EQ(platform.loaded_paths.size(), c.loads);
    // The one load must use the executable's directory joined with wintun.dll.
    if (c.loads == 1) {
      EXPECT_EQ(utf16_to_utf8_lossy(platform.loaded_paths[0]), kLibraryPath);
    }
    EXPECT_EQ(platform.libraries_held, 0);
  }
}

TEST(DeleteAdapterByName, LooksUpAllFourteenEntryPointsInOrderAndStopsAtTheFirstMissing) {
  // The fourteen exports, in the order they are looked up.
  const std::vector<std::string> order = {"WintunCreateAdapter",
                                          "WintunCloseAdapter",
                                          "WintunOpenAdapter",
                                          "WintunGetAdapterLUID",
                                          "WintunGetRunningDriverVersion",
                                          "WintunDeleteDriver",
                                          "WintunSetLogger",
                                          "WintunStartSession",
                                          "WintunEndSession",
                                          "WintunGetReadWaitEvent",
                                          "WintunReceivePacket",
                                          "WintunReleaseReceivePacket",
                                          "WintunAllocateSendPacket",
                                          "WintunSendPacket"};
  std::vector<std::string> lookups;
  for (const auto& name : order)
    lookups.push_back("lookup " + name);

  FakeWintunPlatform whole;
  delete_adapter_by_name(whole, "kolva0");
  // Only the first fourteen calls are compared; the adapter calls that follow are covered
  // elsewhere.
  EXPECT_EQ(std::vector<std::string>(whole.calls.begin(), whole.calls.begin() + 14), lookups);

  FakeWintunPlatform partial;
  partial.missing_entry_points = {"WintunStartSession"};
  delete_adapter_by_name(partial, "kolva0");
  // WintunStartSession is eighth, so lookups stop right after it and no adapter call is made.
  EXPECT_EQ(partial.calls, std::vector<std::string>(lookups.begin(), lookups.begin() + 8));
}

TEST(DeleteAdapterByName, TheLibraryFollowsTheExecutableWhereverItLies) {
  // The executable's directory is kept as written, forward slashes, non-ASCII names, a verbatim
  // prefix and UNC shares included, and wintun.dll is joined with a backslash.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"C:\\kolva-helper.exe", "C:\\wintun.dll"},
      {u"D:/Apps/Kolva/kolva-helper.exe", "D:/Apps/Kolva\\wintun.dll"},
      {u"C:\\Программы\\Kolva\\kolva-helper.exe", "C:\\Программы\\Kolva\\wintun.dll"},
      {u"\\\\?\\C:\\Program Files\\Kolva VPN\\kolva-helper.exe",
       "\\\\?\\C:\\Program Files\\Kolva VPN\\wintun.dll"},
      {u"\\\\server\\share\\kolva-helper.exe", "\\\\server\\share\\wintun.dll"},
  };
  for (const auto& [exe, library] : cases) {
    SCOPED_TRACE(library);
    FakeWintunPlatform platform;
    platform.exe = exe;
    delete_adapter_by_name(platform, "kolva0");
    ASSERT_EQ(platform.loaded_paths.size(), 1u);
    EXPECT_EQ(utf16_to_utf8_lossy(platform.loaded_paths[0]), library);
  }
}

TEST(DeleteAdapterByName, ANameWithANulOpensNothing) {
  FakeWintunPlatform platform;
  platform.adapters = {"kolva0"};
  LogCapture capture;
  // A name with an embedded NUL cannot be passed as a NUL-terminated string, so no open is
  // attempted, kolva0 survives, and one debug line is logged.
  delete_adapter_by_name(platform, std::string_view("kolva0\0x", 8));
  EXPECT_EQ(wintun_calls(platform), std::vector<std::string>{"WintunSetLogger"});
  EXPECT_EQ(platform.adapters, std::vector<std::string>{"kolva0"});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, LogLevel::debug);
}

TEST(WindowsParentDirectory, KeepsTheRootAndRefusesWhatIsNoFullPath) {
  // Repeated and trailing separators are dropped before the last component is removed. A drive or
  // UNC root keeps its separator. A bare root, a drive-relative path, a relative path, an empty
  // path and a bare UNC share give nullopt.
  const std::pair<std::u16string, std::optional<std::u16string>> cases[] = {
      {u"C:\\Program Files\\Kolva VPN\\kolva-helper.exe", u"C:\\Program Files\\Kolva VPN"},
      {u"C:\\dir\\\\kolva-helper.exe", u"C:\\dir"},
      {u"C:\\dir\\sub\\", u"C:\\dir"},
      {u"C:\\kolva-helper.exe", u"C:\\"},
      {u"\\\\server\\share\\dir\\k.exe", u"\\\\server\\share\\dir"},
      {u"\\\\server\\share\\k.exe", u"\\\\server\\share\\"},
      {u"\\\\?\\UNC\\server\\share\\k.exe", u"\\\\?\\UNC\\server\\share\\"},
      {u"\\\\?\\C:\\k.exe", u"\\\\?\\C:\\"},
      {u"C:\\", std::nullopt},
      {u"C:", std::nullopt},
      {u"C:kolva-helper.exe", std::nullopt},
      {u"kolva-helper.exe", std::nullopt},
      {u"dir\\kolva-helper.exe", std::nullopt},
      {u"", std::nullopt},
      {u"\\\\server\\share", std::nullopt},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(path));
    EXPECT_EQ(windows_parent_directory(path), parent);
  }
}

// Adds the number of address queries expected to the fields of a deletion case.
struct CleanupCase {
  const char* name;
  std::function<void(FakeWintunPlatform&)> setup;
  std::vector<CapturedLine> lines;
  std::vector<std::string> calls;
  std::size_t loads;
  std::size_t queries;
};

TEST(CleanupOrphanedAdapters, DeletesEveryKolvaAdapterInListOrder) {
  const std::string skipping = "[orphan_cleanup] could not load wintun.dll, skipping adapter cleanup: ";
  const std::string enumeration = "[orphan_cleanup] failed to enumerate network adapters: ";
  const CapturedLine none = {LogLevel::debug, kOrphan,
                             "[orphan_cleanup] no orphaned Kolva wintun adapters found"};
  const auto attempting = [](const char* name) {
    return CapturedLine{LogLevel::info, kOrphan,
                        std::string("[orphan_cleanup] attempting to delete orphaned adapter: ") + name};
  };
  const auto deleted = [](const char* name) {
    return CapturedLine{LogLevel::info, kOrphan,
                        std::string("[orphan_cleanup] deleted orphaned adapter: ") + name};
  };
  // Cleanup lists adapters with a size query, then a data query. It selects names that begin with
  // lowercase "kolva", case-sensitively and at the very start, so "Kolva-tun", "KOLVA0" and "
  // kolva0" are skipped. The library is loaded only when at least one name is selected. A name
  // that cannot be opened is logged at debug, and the remaining names are still deleted in list
  // order.
  const CleanupCase cases[] = {
      {"two orphans, the first already gone",
       [](FakeWintunPlatform& p) {
         p.names = {u"Ethernet", u"kolva-gone", u"Kolva-tun", u"kolvatest", u"", u"kolva-b"};
         p.adapters = {"Ethernet", "Kolva-tun", "kolvatest", "kolva-b"};
       },
       {attempting("kolva-gone"),
        {LogLevel::debug, kOrphan,
         std::string("[orphan_cleanup] adapter kolva-gone not found or already removed: ") + kOpenFailed},
        attempting("kolvatest"),
        deleted("kolvatest"),
        attempting("kolva-b"),
        deleted("kolva-b")},
       [] {
         std::vector<std::string> calls = {"WintunSetLogger", "WintunOpenAdapter kolva-gone"};
         for (auto& c : open_and_delete("kolvatest"))
           calls.push_back(c);
         for (auto& c : open_and_delete("kolva-b"))
           calls.push_back(c);
         return calls;
       }(),
       1,
       2},
      {"no name has the prefix in its case",
       [](FakeWintunPlatform& p) {
         p.names = {u"Kolva-tun", u"KOLVA0", u" kolva0", u"kolv", u"", u"Ethernet"};
       },
       {none},
       {},
       0,
       2},
      {"an empty adapter list needs no data query",
       [](FakeWintunPlatform& p) { p.size_query_result = 0; },
       {none},
       {},
       0,
       1},
      {"a name that is not valid UTF-16",
       [](FakeWintunPlatform& p) {
         // The unpaired surrogate becomes U+FFFD, three bytes in UTF-8, both in the name opened
         // and in the name logged.
         p.names = {std::u16string(u"kolva") + char16_t(0xD800) + u"x"};
         p.adapters = {"kolva\xEF\xBF\xBDx"};
       },
       {attempting("kolva\xEF\xBF\xBDx"), deleted("kolva\xEF\xBF\xBDx")},
       [] {
         std::vector<std::string> calls = {"WintunSetLogger"};
         for (auto& c : open_and_delete("kolva\xEF\xBF\xBDx"))
           calls.push_back(c);
         return calls;
       }(),
       1,
       2},
      {"a name that an xray configuration made to forge a line: opened as it is, logged escaped",
       [](FakeWintunPlatform& p) {
         p.names = {u"kolva\n[2026-01-01T00:00:00Z ERROR x] FORGED\u2028"};
         p.adapters = {"kolva\n[2026-01-01T00:00:00Z ERROR x] FORGED\xE2\x80\xA8"};
       },
       {attempting("kolva\\n[2026-01-01T00:00:00Z ERROR x] FORGED\\u{2028}"),
        deleted("kolva\\n[2026-01-01T00:00:00Z ERROR x] FORGED\\u{2028}")},
       [] {
         std::vector<std::string> calls = {"WintunSetLogger"};
         for (auto& c : open_and_delete("kolva\n[2026-01-01T00:00:00Z ERROR x] FORGED\xE2\x80\xA8"))
           calls.push_back(c);
         return calls;
       }(),
       1,
       2},
      {"the size query fails",
       [](FakeWintunPlatform& p) {
         // A failed size query is logged with its code, and no data query is made.
         p.size_query_result = 232;
         p.names = {u"kolva0"};
       },
       {{LogLevel::warn, kOrphan, enumeration + "GetAdaptersAddresses (size query) failed: 232"}},
       {},
       0,
       1},
      {"the list grew between the queries: no second attempt",
       [](FakeWintunPlatform& p) {
         // A failed data query is logged with its code, and no second round of queries is made.
         p.data_query_result = 111;
         p.names = {u"kolva0"};
       },
       {{LogLevel::warn, kOrphan, enumeration + "GetAdaptersAddresses (data) failed: 111"}},
       {},
       0,
       2},
      {"the library does not load",
       [](FakeWintunPlatform& p) {
         p.names = {u"kolva0"};
         // Cleanup words the load failure as load_from_path(<path>), unlike
         // delete_adapter_by_name.
         p.load_error = "The specified module could not be found. (os error 126)";
       },
       {{LogLevel::warn, kOrphan,
         skipping + "load_from_path(" + kLibraryPath +
             "): The specified module could not be found. (os error 126)"}},
       {},
       1,
       2},
      {"an entry point is missing",
       [](FakeWintunPlatform& p) {
         p.names = {u"kolva0"};
         p.adapters = {"kolva0"};
         // A missing entry point stops cleanup before any open, even though kolva0 exists.
         p.missing_entry_points = {"WintunGetAdapterLUID"};
       },
       {{LogLevel::warn, kOrphan,
         skipping + "load_from_path(" + kLibraryPath + "): missing entry point WintunGetAdapterLUID"}},
       {},
       1,
       2},
      {"the executable's path is unknown",
       [](FakeWintunPlatform& p) {
         p.names = {u"kolva0"};
         // Enumeration happens first, so both queries are made before the executable-path failure
         // stops the library from loading.
         p.exe = std::unexpected("Access is denied. (os error 5)");
       },
       {{LogLevel::warn, kOrphan, skipping + "current_exe failed: Access is denied. (os error 5)"}},
       {},
       0,
       2},
      {"the executable's path has no directory",
       [](FakeWintunPlatform& p) {
         p.names = {u"kolva0"};
         p.exe = u"\\\\server\\share";
       },
       {{LogLevel::warn, kOrphan, skipping + "exe has no parent directory"}},
       {},
       0,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWintunPlatform platform;
    c.setup(platform);
    LogCapture capture;
    cleanup_orphaned_adapters(platform);
    EXPECT_EQ(capture.lines(), c.lines);
    EXPECT_EQ(wintun_calls(platform), c.calls);
    EXPECT_EQ(platform.loaded_paths.size(), c.loads);
    EXPECT_EQ(platform.libraries_held, 0);
    // ASSERT stops the case before it reads a query that was never made.
    ASSERT_EQ(platform.queries.size(), c.queries);
    // The first query passes no buffer and a size of 0; the second passes a buffer of the 64 bytes
    // the fake reported.
    EXPECT_EQ(platform.queries[0].family, 0u);
    EXPECT_EQ(platform.queries[0].flags, 0x0Fu);
    EXPECT_FALSE(platform.queries[0].with_buffer);
    EXPECT_EQ(platform.queries[0].size, 0u);
    if (c.queries == 2) {
      EXPECT_EQ(platform.queries[1].family, 0u);
      EXPECT_EQ(platform.queries[1].flags, 0x0Fu);
      EXPECT_TRUE(platform.queries[1].with_buffer);
      EXPECT_EQ(platform.queries[1].size, 64u);
    }
  }
}

TEST(WintunLogger, RegisteredOnceByTheFirstOpenAndLoggedUnderItsTarget) {
  FakeWintunPlatform platform;
  platform.names = {u"kolva-old"};
  platform.adapters = {"kolva-old", "kolva0"};
  // A cleanup and two deletions share one fake, so the logger is registered only once across all
  // three.
  cleanup_orphaned_adapters(platform);
  delete_adapter_by_name(platform, "kolva0");
  delete_adapter_by_name(platform, "kolva0");
  const auto calls = wintun_calls(platform);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WintunSetLogger"), 1);
  EXPECT_EQ(calls.front(), "WintunSetLogger");
  ASSERT_NE(platform.logger, nullptr);

  LogCapture capture;
  const std::u16string cyrillic = u"Адаптер не найден";
  const std::u16string broken = std::u16string(u"bad ") + char16_t(0xDC00);
  // Levels 0, 1 and 2 map to info, warn and error. The text is converted from UTF-16, with an
  // unpaired surrogate becoming U+FFFD, and a null message logs as empty. Every line carries the
  // cleanup target, the module that registered the logger.
  platform.logger(0, 0, reinterpret_cast<const WintunChar*>(u"Using existing driver 0.14"));
  platform.logger(1, 0, reinterpret_cast<const WintunChar*>(cyrillic.c_str()));
  platform.logger(2, 0, reinterpret_cast<const WintunChar*>(broken.c_str()));
  platform.logger(0, 0, nullptr);
  // A message may quote an adapter's name, which an xray configuration can choose.
  platform.logger(1, 0, reinterpret_cast<const WintunChar*>(u"Removing adapter kolva\r\nFORGED\u2029"));
  EXPECT_EQ(capture.lines(),
            (std::vector<CapturedLine>{
                {LogLevel::info, kOrphan, "WinTun: Using existing driver 0.14"},
                {LogLevel::warn, kOrphan, "WinTun: Адаптер не найден"},
                {LogLevel::error, kOrphan, "WinTun: bad \xEF\xBF\xBD"},
                {LogLevel::info, kOrphan, "WinTun: "},
                {LogLevel::warn, kOrphan, "WinTun: Removing adapter kolva\\r\\nFORGED\\u{2029}"},
            }));
}

TEST(WintunLogger, NotRegisteredWhenNothingIsOpened) {
  FakeWintunPlatform platform;
  platform.names = {u"Ethernet"};
  // No name matches and the one deletion stops at a missing entry point, so no adapter call is
  // made and no logger is registered.
  cleanup_orphaned_adapters(platform);
  platform.missing_entry_points = {"WintunSendPacket"};
  delete_adapter_by_name(platform, "kolva0");
  EXPECT_EQ(wintun_calls(platform), std::vector<std::string>{});
  EXPECT_FALSE(platform.logger_registered);

  platform.missing_entry_points.clear();
  // The first full deletion registers the logger, and the second does not register it again.
  // kolva0 is unknown here, so each open fails and nothing else follows.
  delete_adapter_by_name(platform, "kolva0");
  delete_adapter_by_name(platform, "kolva0");
  const auto calls = wintun_calls(platform);
  EXPECT_EQ(calls, (std::vector<std::string>{"WintunSetLogger", "WintunOpenAdapter kolva0",
                                             "WintunOpenAdapter kolva0"}));
}

}  // namespace
}  // namespace kolva
