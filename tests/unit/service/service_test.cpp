#include "service/service.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace kolva {
namespace {

using testing::LogCapture;

// Log target that every service line checked below must carry; a mismatch fails the exact line
// comparisons.
constexpr std::string_view target = "kolva_helper_lib::service::windows_impl";

TEST(QuoteCommandLineArgument, FollowsTheWindowsQuotingRule) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      {LR"(C:\kolva\kolva-helper.exe)", LR"(C:\kolva\kolva-helper.exe)"},
      {LR"(C:\Program Files\Kolva VPN\kolva-helper.exe)",
       LR"("C:\Program Files\Kolva VPN\kolva-helper.exe")"},
      {L"C:\\a\tb.exe", L"\"C:\\a\tb.exe\""},
      {L"C:\\a\nb.exe", L"\"C:\\a\nb.exe\""},
      {L"C:\\a\vb.exe", L"\"C:\\a\vb.exe\""},
      // Backslashes before a quote, or before the closing quote, are doubled; others stay.
      {LR"(a"b)", LR"("a\"b")"},
      {LR"(a\"b)", LR"("a\\\"b")"},
      {LR"(a b\)", LR"("a b\\")"},
      {LR"(a b\\)", LR"("a b\\\\")"},
      {LR"(a\\b c)", LR"("a\\b c")"},
      // Characters outside the five listed never cause quoting.
      {L"C:\\\u043f\u0443\u0442\u044c\\x.exe", L"C:\\\u043f\u0443\u0442\u044c\\x.exe"},
      {L"a\rb", L"a\rb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_command_line_argument(c.in), c.out);
}

// An OS error prints as Winapi(...) around its message text alone, and a NUL error names the
// offending argument inside escaped quotes.
TEST(ServiceErrorDebugForm, CarriesCodeAndMessageOrTheArgument) {
  EXPECT_EQ(debug_form(ServiceError::os(5, "Access is denied. (os error 5)")),
            "Winapi(Access is denied. (os error 5))");
  EXPECT_EQ(debug_form(ServiceError::nul("launch_command")), "ArgumentHasNul(\"launch_command\")");
}

// A service manager that records every call and fails where it is told to.
class FakeManager : public ServiceManager {
 public:
  // Every call in order, with access masks in hex where the call takes one; tests compare this
  // whole list, so an extra or reordered call fails them.
  std::vector<std::string> calls;
  std::map<std::string, std::uint32_t> fail;  // operation name -> error code
  std::deque<std::uint32_t> states;           // answers of query_state; the last one repeats
  // When false, open_service answers 1060 before the fail map is consulted, so install takes the
  // create path and uninstall returns that error.
  bool service_exists = true;
  // When false, current_exe_path yields nothing, which install reports as error 5.
  bool exe_path_known = true;
  // Contains spaces, so install must quote it in the binary path it registers.
  std::wstring exe_path = LR"(C:\Program Files\Kolva VPN\kolva-helper.exe)";
  // Every creation request is kept, even when create_service is told to fail.
  std::vector<ServiceCreation> created;

  // The format pads to four hex digits, e.g. access 3 is recorded as 0x0003, so expectations pin
  // the exact mask.
  std::expected<Handle, ServiceError> open_manager(std::uint32_t access) override {
    calls.push_back(fmt::format("open_manager {:#06x}", access));
    if (auto e = failure("open_manager")) return std::unexpected(*e);
    return scm_handle();
  }
  std::expected<Handle, ServiceError> open_service(Handle manager, std::wstring_view name,
                                                   std::uint32_t access) override {
    // Also checks that the routine passes back the manager handle it was given and the fixed
    // service name.
    EXPECT_EQ(manager, scm_handle());
    EXPECT_EQ(name, L"kolva-helper");
    // The format pads to eight hex digits, e.g. 0x14 is recorded as 0x00000014.
    calls.push_back(fmt::format("open_service {:#010x}", access));
    if (!service_exists) return std::unexpected(service_error_from_os(1060));
    if (auto e = failure("open_service")) return std::unexpected(*e);
    return service_handle();
  }
  std::expected<Handle, ServiceError> create_service(Handle manager,
                                                     const ServiceCreation& creation) override {
    EXPECT_EQ(manager, scm_handle());
    calls.push_back("create_service");
    created.push_back(creation);
    if (auto e = failure("create_service")) return std::unexpected(*e);
    return service_handle();
  }
  std::expected<std::uint32_t, ServiceError> query_state(Handle service) override {
    EXPECT_EQ(service, service_handle());
    calls.push_back("query");
    if (auto e = failure("query")) return std::unexpected(*e);
    // An empty deque answers stopped; otherwise the front is returned and popped only while more
    // than one remains, so {start_pending} answers start_pending on every call.
    std::uint32_t state = states.empty() ? scm::state_stopped : states.front();
    if (states.size() > 1) states.pop_front();
    return state;
  }
  std::expected<void, ServiceError> start(Handle) override {
    calls.push_back("start");
    if (auto e = failure("start")) return std::unexpected(*e);
    return {};
  }
  std::expected<void, ServiceError> stop(Handle) override {
    calls.push_back("stop");
    if (auto e = failure("stop")) return std::unexpected(*e);
    return {};
  }
  std::expected<void, ServiceError> remove(Handle) override {
    calls.push_back("delete");
    if (auto e = failure("delete")) return std::unexpected(*e);
    return {};
  }
  void close(Handle handle) override {
    // Tells the two fixed handles apart by value, so the list shows which one was closed.
    calls.push_back(handle == scm_handle() ? "close manager" : "close service");
  }
  std::optional<std::wstring> current_exe_path() override {
    calls.push_back("exe_path");
    if (!exe_path_known) return std::nullopt;
    return exe_path;
  }
  // Records the pause instead of sleeping, so wait loops finish at once and their pacing shows up
  // in calls.
  void sleep(std::chrono::milliseconds pause) override {
    calls.push_back(fmt::format("sleep {}", pause.count()));
  }

 private:
  // Fixed, distinct fake handles that are only compared, never dereferenced.
  static Handle scm_handle() { return reinterpret_cast<Handle>(0x10); }
  static Handle service_handle() { return reinterpret_cast<Handle>(0x20); }
  // Builds the error an armed operation returns; e.g. start armed with 1058 gives failure of start
  // (os error 1058), which tests match exactly.
  std::optional<ServiceError> failure(const std::string& op) {
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return ServiceError::os(it->second, fmt::format("failure of {} (os error {})", op, it->second));
  }
};

// Appends block times times; e.g. {query, sleep 250} with 2 yields four entries, alternating.
std::vector<std::string> repeat(std::vector<std::string> block, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i)
    out.insert(out.end(), block.begin(), block.end());
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Traced: open_service fails because the service is missing, so it is created. The first query
// sees stopped and start is called. The wait loop then queries three times, sleeping 250 ms after
// each of the two start_pending answers and stopping at running.
TEST(InstallService, CreatesStartsAndWaitsForRunningOnAFreshMachine) {
  LogCapture log;
  FakeManager m;
  m.service_exists = false;
  m.states = {scm::state_stopped, scm::state_start_pending, scm::state_start_pending, scm::state_running};
  ASSERT_TRUE(install_service(m).has_value());
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"open_manager 0x0003", "exe_path", "open_service 0x00000014",
                                      "create_service", "query", "start", "query", "sleep 250", "query",
                                      "sleep 250", "query", "close service", "close manager"}));
  ASSERT_EQ(m.created.size(), 1u);
  // The binary path is the fake executable path wrapped in quotes because it contains spaces;
  // desired_access equals the mask used to open an existing service.
  EXPECT_EQ(m.created[0],
            (ServiceCreation{.name = L"kolva-helper",
                             .display_name = L"Kolva VPN Helper",
                             .desired_access = 0x14,
                             .service_type = 0x10,
                             .start_type = 2,
                             .error_control = 1,
                             .binary_path = LR"("C:\Program Files\Kolva VPN\kolva-helper.exe")"}));
  EXPECT_EQ(log.lines(), (std::vector<testing::CapturedLine>{
                             {LogLevel::info, std::string(target),
                              "[service] installed kolva-helper as LocalSystem Windows service"},
                             {LogLevel::info, std::string(target), "[service] kolva-helper is Running"},
                         }));
}

// With states {state, running}, the first query decides whether start is called, and the wait
// loop's first query already sees running, so no sleep appears. Only stopped and stop pending lead
// to a start.
TEST(InstallService, ReusesARegisteredServiceAndStartsItOnlyWhenNeitherRunningNorStarting) {
  struct Case {
    std::uint32_t state;
    bool starts;
  };
  for (auto c : {Case{scm::state_running, false}, Case{scm::state_start_pending, false},
                 Case{scm::state_stopped, true}, Case{3 /* stop pending */, true}}) {
    LogCapture log;
    FakeManager m;
    m.states = {c.state, scm::state_running};
    ASSERT_TRUE(install_service(m).has_value());
    std::vector<std::string> expected{"open_manager 0x0003", "exe_path", "open_service 0x00000014", "query"};
    if (c.starts) expected.push_back("start");
    expected.insert(expected.end(), {"query", "close service", "close manager"});
    EXPECT_EQ(m.calls, expected) << c.state;
    // An existing registration is reused, never created again.
    EXPECT_TRUE(m.created.empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[service] kolva-helper already registered; reusing",
                                                        "[service] kolva-helper is Running"}));
  }
}

// A refused start is logged as a warning carrying the error's debug form, and the routine still
// waits and reports Running.
TEST(InstallService, AFailedStartIsOnlyAWarning) {
  LogCapture log;
  FakeManager m;
  m.fail["start"] = 1058;
  m.states = {scm::state_stopped, scm::state_running};
  ASSERT_TRUE(install_service(m).has_value());
  EXPECT_TRUE(
      log.contains(LogLevel::warn, target,
                   "[service] start() returned (non-fatal): Winapi(failure of start (os error 1058))"));
  EXPECT_TRUE(log.contains(LogLevel::info, target, "[service] kolva-helper is Running"));
}

// The state stays start_pending, so the first query skips start and the wait loop makes all twenty
// rounds of query then 250 ms pause, 5000 ms in all. It then closes both handles, succeeds and
// logs the timeout warning last.
TEST(InstallService, GivesUpWaitingAfterTwentyQueriesAndTwentyPauses) {
  LogCapture log;
  FakeManager m;
  m.states = {scm::state_start_pending};
  ASSERT_TRUE(install_service(m).has_value());
  auto expected = concat({{"open_manager 0x0003", "exe_path", "open_service 0x00000014", "query"},
                          repeat({"query", "sleep 250"}, 20),
                          {"close service", "close manager"}});
  EXPECT_EQ(m.calls, expected);
  EXPECT_EQ(log.lines().back(),
            (testing::CapturedLine{LogLevel::warn, std::string(target),
                                   "[service] kolva-helper did not reach Running within timeout"}));
}

// Whichever call fails, its error comes back unchanged and only handles already opened are closed:
// none after open_manager, the manager alone after create_service, both after query.
TEST(InstallService, ReturnsTheFailingCallsErrorAndClosesWhatItOpened) {
  struct Case {
    std::string failing;
    bool exists;
    std::vector<std::string> calls;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"open_manager", true, {"open_manager 0x0003"}, 5},
      {"create_service",
       false,
       {"open_manager 0x0003", "exe_path", "open_service 0x00000014", "create_service", "close manager"},
       1073},
      {"query",
       true,
       {"open_manager 0x0003", "exe_path", "open_service 0x00000014", "query", "close service",
        "close manager"},
       6},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeManager m;
    m.service_exists = c.exists;
    m.fail[c.failing] = c.code;
    auto result = install_service(m);
    ASSERT_FALSE(result.has_value()) << c.failing;
    EXPECT_EQ(result.error(),
              ServiceError::os(c.code, fmt::format("failure of {} (os error {})", c.failing, c.code)));
    EXPECT_EQ(m.calls, c.calls) << c.failing;
    // No Running line is logged on any failure path.
    EXPECT_FALSE(log.contains(LogLevel::info, target, "[service] kolva-helper is Running")) << c.failing;
  }
}

// The path is asked for after the manager is opened and before the service, so only the manager
// has to be closed.
TEST(InstallService, AnUnknownExecutablePathIsReportedAsAccessDenied) {
  FakeManager m;
  m.exe_path_known = false;
  auto result = install_service(m);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), service_error_from_os(5));
  EXPECT_EQ(m.calls, (std::vector<std::string>{"open_manager 0x0003", "exe_path", "close manager"}));
}

// The first query answers stopped, so start is called; the second, the first of the wait loop,
// fails with 6. That ends the routine with this error, and the manager is still the last thing
// closed.
TEST(InstallService, AStatusQueryFailingDuringTheWaitEndsIt) {
  // Counts queries itself and fails the second without recording it, delegating all others to the
  // base fake.
  struct FailSecondQuery final : FakeManager {
    int queries = 0;
    std::expected<std::uint32_t, ServiceError> query_state(Handle service) override {
      if (++queries == 2) return std::unexpected(service_error_from_os(6));
      return FakeManager::query_state(service);
    }
  } f;
  f.states = {scm::state_stopped};
  auto result = install_service(f);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, 6u);
  EXPECT_EQ(f.calls.back(), "close manager");
}

// Uninstall opens with other access masks than install, queries once, stops only a running
// service, then deletes it and logs a single info line.
TEST(UninstallService, StopsARunningServiceThenDeletesIt) {
  LogCapture log;
  FakeManager m;
  m.states = {scm::state_running};
  ASSERT_TRUE(uninstall_service(m).has_value());
  EXPECT_EQ(m.calls, (std::vector<std::string>{"open_manager 0x0001", "open_service 0x00010024", "query",
                                               "stop", "delete", "close service", "close manager"}));
  EXPECT_EQ(log.lines(),
            (std::vector<testing::CapturedLine>{{LogLevel::info, std::string(target),
                                                 "[service] uninstalled kolva-helper Windows service"}}));
}

// A stopped state skips the stop call and goes straight to delete.
TEST(UninstallService, DeletesAStoppedServiceWithoutAStop) {
  FakeManager m;
  m.states = {scm::state_stopped};
  ASSERT_TRUE(uninstall_service(m).has_value());
  EXPECT_EQ(m.calls, (std::vector<std::string>{"open_manager 0x0001", "open_service 0x00010024", "query",
                                               "delete", "close service", "close manager"}));
}

// Each failure ends uninstall at once with the fake's error, closes only what was opened and logs
// nothing.
TEST(UninstallService, ReturnsTheFailingCallsErrorWithoutGoingOn) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"open_manager", {"open_manager 0x0001"}},
      {"open_service", {"open_manager 0x0001", "open_service 0x00010024", "close manager"}},
      {"query",
       {"open_manager 0x0001", "open_service 0x00010024", "query", "close service", "close manager"}},
      // A refused stop (the service is still starting or already stopping) keeps the registration.
      {"stop",
       {"open_manager 0x0001", "open_service 0x00010024", "query", "stop", "close service", "close manager"}},
      {"delete",
       {"open_manager 0x0001", "open_service 0x00010024", "query", "stop", "delete", "close service",
        "close manager"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeManager m;
    m.states = {scm::state_running};
    m.fail[c.failing] = 1061;
    auto result = uninstall_service(m);
    ASSERT_FALSE(result.has_value()) << c.failing;
    EXPECT_EQ(result.error(),
              ServiceError::os(1061, fmt::format("failure of {} (os error 1061)", c.failing)));
    EXPECT_EQ(m.calls, c.calls) << c.failing;
    EXPECT_TRUE(log.lines().empty()) << c.failing;
  }
}

// A missing service surfaces as the open_service error 1060 itself, not as success.
TEST(UninstallService, ReportsAMissingServiceAsTheOpenError) {
  FakeManager m;
  m.service_exists = false;
  auto result = uninstall_service(m);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, 1060u);
}

}  // namespace
}  // namespace kolva
