/*
 * Drives the kill-switch control functions against FakeWfpPlatform, which records each platform
 * call by name, can fail the nth call of a named function with a chosen status, and reports the
 * filters in force, the open engines and the closed handles. killswitch_enable resolves the
 * adapter's LUID, opens a dynamic engine session, adds the provider, the sublayer and the filter
 * rows in one transaction, and commits. Only after the commit does it store the engine in a
 * KillswitchEngineSlot, closing any session held there before. killswitch_disable,
 * cleanup_orphaned_wfp and remove_owned_wfp_objects delete the provider's filters found by
 * enumeration, then the sublayer and the provider. LogCapture checks the exact lines each path
 * writes.
 */
#include "killswitch/wfp_ctrl.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "killswitch/fake_wfp_platform.hpp"
#include "support/log_capture.hpp"

namespace kolva {
// Lets gtest print a Guid in the usual 8-4-4-4-12 hex layout when an expectation on one fails,
// rather than dumping its bytes.
void PrintTo(const Guid& g, std::ostream* os) {
  *os << fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.data1,
                     g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                     g.data4[6], g.data4[7]);
}
}  // namespace kolva

namespace {

using kolva::Guid;
using kolva::KillswitchEngineSlot;
using kolva::LogLevel;
using kolva::V4AddrMask;
using kolva::WfpAction;
using kolva::WfpCondition;
using kolva::WfpFilter;
using kolva::WfpHandle;
using kolva::testing::CapturedLine;
using kolva::testing::FakeWfpPlatform;
using kolva::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace layer = kolva::wfp_layer;
namespace cond = kolva::wfp_condition;

// The log target that every line from the kill-switch code carries; each LineBuilder and
// log.contains call below matches on it.
constexpr std::string_view kTarget = "kolva_helper_lib::wfp_ctrl::windows_impl";
// The LUID that the adapter lookup returns for "kolva-tun". It must reappear unchanged in the
// ip_local_interface conditions of the two VPN interface rows.
constexpr std::uint64_t kLuid = 0x0006001234000000;

// Builders for expected captured lines at each level, so a whole log can be compared with
// ElementsAre in order.
constexpr kolva::testing::LineBuilder info{LogLevel::info, kTarget};
constexpr kolva::testing::LineBuilder debug{LogLevel::debug, kTarget};
constexpr kolva::testing::LineBuilder warn{LogLevel::warn, kTarget};

// Builds one expected row in the WfpFilter field order: name, provider key, layer, sublayer key,
// weight, conditions, action. Every expected row shares the kill-switch provider and sublayer
// keys, so only the parts that differ are passed in.
WfpFilter filter(std::string name, Guid layer, WfpAction action, std::uint64_t weight,
                 std::vector<WfpCondition> conditions = {}) {
  return {std::move(name), kolva::KILLSWITCH_PROVIDER_KEY, layer, kolva::KILLSWITCH_SUBLAYER_KEY,
          weight,          std::move(conditions),          action};
}

// The rows that an enable with the servers 10.0.0.1 and 192.168.1.20 on port 443 adds, in order.
std::vector<WfpFilter> expected_filters() {
  // Short aliases keep the table readable. The two block-all rows have weight 100 and every allow
  // row has weight 1000.
  constexpr auto block = WfpAction::block;
  constexpr auto permit = WfpAction::permit;
  return {
      filter("Kolva block-all IPv4 outbound", layer::ale_auth_connect_v4, block, 100),
      filter("Kolva block-all IPv6 outbound", layer::ale_auth_connect_v6, block, 100),
      filter("Kolva allow loopback", layer::ale_auth_connect_v4, permit, 1000,
             {{cond::ip_local_address, V4AddrMask{0x7F000000, 0xFF000000}}}),
      filter("Kolva allow VPN interface IPv4", layer::ale_auth_connect_v4, permit, 1000,
             {{cond::ip_local_interface, kLuid}}),
      filter("Kolva allow VPN interface IPv6", layer::ale_auth_connect_v6, permit, 1000,
             {{cond::ip_local_interface, kLuid}}),
      filter(
          "Kolva allow server 10.0.0.1 port 443", layer::ale_auth_connect_v4, permit, 1000,
          {{cond::ip_remote_address, std::uint32_t{0x0A000001}}, {cond::ip_remote_port, std::uint16_t{443}}}),
      filter(
          "Kolva allow server 192.168.1.20 port 443", layer::ale_auth_connect_v4, permit, 1000,
          {{cond::ip_remote_address, std::uint32_t{0xC0A80114}}, {cond::ip_remote_port, std::uint16_t{443}}}),
      filter("Kolva allow DNS UDP/53", layer::ale_auth_connect_v4, permit, 1000,
             {{cond::ip_protocol, std::uint8_t{17}}, {cond::ip_remote_port, std::uint16_t{53}}}),
      filter("Kolva allow DHCP outbound", layer::ale_auth_connect_v4, permit, 1000,
             {{cond::ip_protocol, std::uint8_t{17}}, {cond::ip_remote_port, std::uint16_t{67}}}),
      filter("Kolva allow DHCP inbound", layer::ale_auth_recv_accept_v4, permit, 1000,
             {{cond::ip_protocol, std::uint8_t{17}}, {cond::ip_local_port, std::uint16_t{68}}}),
      filter("Kolva allow link-local", layer::ale_auth_connect_v4, permit, 1000,
             {{cond::ip_remote_address, V4AddrMask{0xA9FE0000, 0xFFFF0000}}}),
  };
}

// The default servers for enable(); with port 443 they produce exactly the two server rows of
// expected_filters().
const std::vector<std::string> kServers{"10.0.0.1", "192.168.1.20"};

class KillswitchTest : public ::testing::Test {
 protected:
  // Registers the adapter before any enable, so the LUID lookup succeeds on its first try unless a
  // test changes it.
  KillswitchTest() { wfp.adapters["kolva-tun"] = kLuid; }

  // Calls killswitch_enable on this fixture's platform and slot, so successive calls in one test
  // share the held session.
  std::expected<void, std::string> enable(const std::vector<std::string>& servers = kServers,
                                          std::string_view adapter = "kolva-tun", std::uint16_t port = 443) {
    return kolva::killswitch_enable(wfp, slot, servers, adapter, port);
  }
  // Copies the held handle out under the slot's lock. It returns nullopt when no session is held,
  // including after the slot has been poisoned.
  std::optional<WfpHandle> held() {
    std::optional<WfpHandle> h;
    slot.with_lock([&](std::optional<WfpHandle>& s) { h = s; });
    return h;
  }

  FakeWfpPlatform wfp;
  KillswitchEngineSlot slot;
  LogCapture log;
};

// "::1" is skipped with a debug line and adds no row, so three server entries give 11 rows, not
// 12. The provider and sublayer keys, names and weight are checked exactly as they are added.
TEST_F(KillswitchTest, EnableAddsTheFilterTableInOneDynamicSessionAndHoldsIt) {
  ASSERT_TRUE(enable({"10.0.0.1", "::1", "192.168.1.20"}));

  EXPECT_EQ(wfp.added, expected_filters());
  EXPECT_EQ(wfp.names_in_force().size(), 11u);
  // A single engine is opened, and it is dynamic.
  EXPECT_THAT(wfp.opened_dynamic, ElementsAre(true));
  // The platform hands out engine handles from 0x1000 upward, so the first enable holds 0x1000.
  EXPECT_EQ(held(), WfpHandle{0x1000});
  EXPECT_THAT(wfp.closed, IsEmpty());
  EXPECT_EQ(wfp.count("transaction_begin"), 1);
  EXPECT_EQ(wfp.count("transaction_commit"), 1);
  EXPECT_EQ(wfp.count("transaction_abort"), 0);

  ASSERT_TRUE(wfp.provider_added && wfp.sublayer_added);
  EXPECT_EQ(wfp.provider_added->key, kolva::KILLSWITCH_PROVIDER_KEY);
  EXPECT_EQ(wfp.provider_added->name, "Kolva VPN");
  EXPECT_EQ(wfp.provider_added->description, "Kolva VPN kill-switch provider");
  EXPECT_EQ(wfp.sublayer_added->key, kolva::KILLSWITCH_SUBLAYER_KEY);
  EXPECT_EQ(wfp.sublayer_added->name, "Kolva KillSwitch");
  EXPECT_EQ(wfp.sublayer_added->description, "Kolva VPN kill-switch sublayer");
  EXPECT_EQ(wfp.sublayer_added->provider_key, kolva::KILLSWITCH_PROVIDER_KEY);
  EXPECT_EQ(wfp.sublayer_added->weight, 0xFFFE);

  EXPECT_THAT(log.lines(),
              ElementsAre(info("[wfp_ctrl] killswitch_enable: adapter='kolva-tun', server_ips=[\"10.0.0.1\", "
                               "\"::1\", \"192.168.1.20\"], port=443"),
                          info("[wfp_ctrl] block-all IPv4+IPv6 filters added"),
                          debug("[wfp_ctrl] skipping IPv6 server allow for ::1 (D-13 blocks all IPv6)"),
                          info("[wfp_ctrl] DNS UDP/53 allow rule added"),
                          info("[wfp_ctrl] DHCP/link-local allow rules added"),
                          info("[wfp_ctrl] kill-switch enabled successfully")));
}

TEST_F(KillswitchTest, ServerEntriesAreNeitherDeduplicatedNorNormalised) {
  ASSERT_TRUE(enable({"10.0.0.1", "10.0.0.1", "::ffff:10.0.0.1"}, "kolva-tun", 8443));
  EXPECT_THAT(wfp.names_in_force(),
              ElementsAre("Kolva block-all IPv4 outbound", "Kolva block-all IPv6 outbound",
                          "Kolva allow loopback", "Kolva allow VPN interface IPv4",
                          "Kolva allow VPN interface IPv6", "Kolva allow server 10.0.0.1 port 8443",
                          "Kolva allow server 10.0.0.1 port 8443", "Kolva allow DNS UDP/53",
                          "Kolva allow DHCP outbound", "Kolva allow DHCP inbound", "Kolva allow link-local"));
  EXPECT_TRUE(
      log.contains(LogLevel::debug, kTarget,
                   "[wfp_ctrl] skipping IPv6 server allow for ::ffff:10.0.0.1 (D-13 blocks all IPv6)"));
}

// With no servers, only the nine fixed rows remain: 11 minus the two server rows.
TEST_F(KillswitchTest, NoServersGiveNineFilters) {
  ASSERT_TRUE(enable({}));
  EXPECT_EQ(wfp.names_in_force().size(), 9u);
  EXPECT_TRUE(log.contains(LogLevel::info, kTarget,
                           "[wfp_ctrl] killswitch_enable: adapter='kolva-tun', server_ips=[], port=443"));
}

// The lookup for an unknown alias is retried 30 times, each with a 200 ms sleep (about 6 s in
// total), always passing a LUID of 0. The last status goes into the error. No engine is opened, so
// nothing needs closing.
TEST_F(KillswitchTest, AdapterThatNeverAppearsCostsThirtyLookupsAndOpensNoEngine) {
  auto result = enable(kServers, "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "[wfp_ctrl] ConvertInterfaceAliasToLuid('missing') did not resolve after waiting for adapter: "
            "Some(WIN32_ERROR(1168))");
  EXPECT_EQ(wfp.luid_values_passed, std::vector<std::uint64_t>(30, 0));
  EXPECT_EQ(wfp.sleeps, std::vector<std::chrono::milliseconds>(30, std::chrono::milliseconds(200)));
  EXPECT_EQ(wfp.count("convert_interface_alias_to_luid"), 30);
  EXPECT_THAT(wfp.opened_dynamic, IsEmpty());
  EXPECT_EQ(log.lines().size(), 1u);  // only the opening line
}

// The adapter shows up after two misses, so there are three lookups and two sleeps. Row 3, the VPN
// IPv4 allow row, carries the LUID found on the third try.
TEST_F(KillswitchTest, AdapterThatAppearsLateEndsTheWaitWithItsLuid) {
  wfp.adapter_appears_after = 2;
  wfp.lookup_status = 2;
  ASSERT_TRUE(enable());
  EXPECT_EQ(wfp.luid_values_passed, std::vector<std::uint64_t>(3, 0));
  EXPECT_EQ(wfp.sleeps.size(), 2u);
  EXPECT_EQ(wfp.added[3].conditions, (std::vector<WfpCondition>{{cond::ip_local_interface, kLuid}}));
}

// function is the recorded call name, and nth counts that function's calls within the second
// enable. status is the injected failure. message is the expected error text. aborted says whether
// a transaction was open to abort.
struct FailureCase {
  std::string function;
  int nth;
  std::uint32_t status;
  std::string message;
  bool aborted;
};

class EnableFailure : public KillswitchTest, public ::testing::WithParamInterface<FailureCase> {};

// Each step failing after an earlier kill switch was switched on: the exact message, the abort
// and the close of the new session, and the earlier session with its filters left in force.
TEST_P(EnableFailure, ReturnsItsMessageAndLeavesTheEarlierKillSwitchInForce) {
  const FailureCase& c = GetParam();
  ASSERT_TRUE(enable());
  const WfpHandle earlier = *held();
  const auto in_force = wfp.names_in_force();
  const int aborts_before = wfp.count("transaction_abort");
  const int calls_before = wfp.count(c.function);
  // The first enable's calls are counted first, so nth is relative to the second enable. For
  // example, filter_add with nth 3 fails call 11 + 3 = 14 overall.
  wfp.fail(c.function, calls_before + c.nth, c.status);
  log.clear();

  auto result = enable();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.message);
  // Only steps after transaction_begin succeeded abort. A failed engine_open or transaction_begin
  // has no transaction to undo.
  EXPECT_EQ(wfp.count("transaction_abort") - aborts_before, c.aborted ? 1 : 0);
  EXPECT_EQ(wfp.names_in_force(), in_force);
  EXPECT_EQ(held(), earlier);
  // The new session is closed in every case, so only the earlier engine stays open.
  EXPECT_EQ(wfp.open_engines, std::set<WfpHandle>{earlier});
  // When engine_open fails, there is no new handle to close. Otherwise the new handle, earlier + 1
  // (0x1001), is the only one closed.
  if (c.function == "engine_open")
    EXPECT_THAT(wfp.closed, IsEmpty());
  else
    EXPECT_THAT(wfp.closed, ElementsAre(earlier + 1));
  // The transaction is aborted while its engine is still open, then the engine is closed.
  std::vector<std::string> undone{c.function};
  if (c.aborted) undone.push_back("transaction_abort");
  if (c.function != "engine_open") undone.push_back("engine_close");
  // The failing call, then the abort, then the close must be the very last recorded calls, in that
  // order.
  EXPECT_EQ(
      std::vector<std::string>(wfp.calls.end() - static_cast<std::ptrdiff_t>(undone.size()), wfp.calls.end()),
      undone);
  // A failed step ends the enable quietly; these paths write no warning.
  for (const auto& line : log.lines())
    EXPECT_NE(line.level, LogLevel::warn) << line.message;
  EXPECT_FALSE(log.contains(LogLevel::info, kTarget, "[wfp_ctrl] kill-switch enabled successfully"));
}

// Named because the same status is used by many of the cases below.
constexpr std::uint32_t kAccessDenied = 5;

// filter_add nth follows the expected_filters() order, from 1 (block-all IPv4) to 11 (link-local).
// The block-all failures report their status directly; later rows wrap the inner FwpmFilterAdd0
// message. Statuses print as eight uppercase hex digits: 0x8032000a prints as 0x8032000A, and 5
// prints as 0x00000005.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, EnableFailure,
    ::testing::Values(
        FailureCase{"engine_open", 1, 0x6E4, "[wfp_ctrl] FwpmEngineOpen0 failed: 0x000006E4", false},
        FailureCase{"transaction_begin", 1, kAccessDenied,
                    "[wfp_ctrl] FwpmTransactionBegin0 failed: 0x00000005", false},
        FailureCase{"provider_add", 1, 0x80320017, "[wfp_ctrl] FwpmProviderAdd0 failed: 0x80320017", true},
        FailureCase{"sublayer_add", 1, 0x8032000a, "[wfp_ctrl] FwpmSubLayerAdd0 failed: 0x8032000A", true},
        FailureCase{"filter_add", 1, 0x80320025, "[wfp_ctrl] add block-all IPv4 failed: 0x80320025", true},
        FailureCase{"filter_add", 2, 0x80320025, "[wfp_ctrl] add block-all IPv6 failed: 0x80320025", true},
        FailureCase{"filter_add", 3, kAccessDenied,
                    "[wfp_ctrl] add loopback allow: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005", true},
        FailureCase{"filter_add", 4, kAccessDenied,
                    "[wfp_ctrl] add LUID allow IPv4: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005", true},
        FailureCase{"filter_add", 5, kAccessDenied,
                    "[wfp_ctrl] add LUID allow IPv6: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005", true},
        FailureCase{"filter_add", 6, kAccessDenied,
                    "[wfp_ctrl] add server allow 10.0.0.1: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005",
                    true},
        FailureCase{"filter_add", 7, kAccessDenied,
                    "[wfp_ctrl] add server allow 192.168.1.20: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005",
                    true},
        FailureCase{"filter_add", 8, kAccessDenied,
                    "[wfp_ctrl] add DNS allow: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005", true},
        FailureCase{"filter_add", 9, kAccessDenied,
                    "[wfp_ctrl] add DHCP outbound allow: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005", true},
        FailureCase{"filter_add", 10, kAccessDenied,
                    "[wfp_ctrl] add DHCP inbound allow: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005", true},
        FailureCase{"filter_add", 11, kAccessDenied,
                    "[wfp_ctrl] add link-local allow: [wfp_ctrl] FwpmFilterAdd0 failed: 0x00000005", true},
        FailureCase{"transaction_commit", 1, 0x8032000F,
                    "[wfp_ctrl] FwpmTransactionCommit0 failed: 0x8032000F", true}));

// When both commit and abort fail, the commit status is still the error and the abort only warns.
// The engine 0x1000 is still closed, and nothing is held.
TEST_F(KillswitchTest, FailedCommitWithFailedAbortWarnsAndReturnsTheCommitStatus) {
  wfp.fail("transaction_commit", 1, 0x80320010);
  wfp.fail("transaction_abort", 1, 0x8032000D);
  auto result = enable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "[wfp_ctrl] FwpmTransactionCommit0 failed: 0x80320010");
  EXPECT_TRUE(log.contains(LogLevel::warn, kTarget, "[wfp_ctrl] FwpmTransactionAbort0 failed: 0x8032000D"));
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1000}));
  EXPECT_EQ(held(), std::nullopt);
}

// Row 8 is the DNS allow. The failed abort after it is logged as a warning, and the filter error
// is still returned.
TEST_F(KillswitchTest, FailedAbortAfterAFailedFilterIsOnlyAWarning) {
  wfp.fail("filter_add", 8, 0x80320025);
  wfp.fail("transaction_abort", 1, 0x8032000D);
  auto result = enable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "[wfp_ctrl] add DNS allow: [wfp_ctrl] FwpmFilterAdd0 failed: 0x80320025");
  EXPECT_TRUE(log.contains(LogLevel::warn, kTarget, "[wfp_ctrl] FwpmTransactionAbort0 failed: 0x8032000D"));
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1000}));
}

TEST_F(KillswitchTest, ServerTextThatIsNoAddressAbortsAfterTheFiltersBeforeIt) {
  auto result = enable({"10.0.0.1", "10.0.0.01", "10.0.0.2"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "[wfp_ctrl] invalid server_ip: 10.0.0.01");
  EXPECT_EQ(wfp.added.size(), 6u);
  EXPECT_EQ(wfp.count("transaction_abort"), 1);
  EXPECT_THAT(wfp.names_in_force(), IsEmpty());
  EXPECT_FALSE(wfp.provider_exists);

  // Text with surrounding spaces, empty text, a host name and a prefix length are all rejected,
  // and the text is echoed verbatim. The empty entry gives a message that ends in ": ".
  for (std::string bad : {" 10.0.0.1", "10.0.0.1 ", "", "host.example", "10.0.0.1/32"}) {
    auto r = enable({bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "[wfp_ctrl] invalid server_ip: " + bad);
  }
}

// The second enable opens 0x1001 and, once committed, takes the place of 0x1000 in the slot.
TEST_F(KillswitchTest, SecondEnableReplacesTheFirstSessionAfterItsOwnCommit) {
  ASSERT_TRUE(enable({"10.0.0.1"}));
  log.clear();
  ASSERT_TRUE(enable({"10.0.0.2"}));

  EXPECT_EQ(held(), WfpHandle{0x1001});
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1000}));
  // The earlier session ends only once the new one is committed.
  auto calls = wfp.calls;
  // Finds the last commit and the last close. The base() iterators of reverse iterators keep the
  // order of positions, so the comparison says whether the commit came first.
  auto commit = std::find(calls.rbegin(), calls.rend(), "transaction_commit");
  auto close = std::find(calls.rbegin(), calls.rend(), "engine_close");
  EXPECT_LT(commit.base(), close.base()) << "close before commit";
  // Closing 0x1000 took its rows out of force, leaving 9 fixed rows plus the single new server
  // row, which sits at index 5.
  EXPECT_EQ(wfp.names_in_force().size(), 10u);
  EXPECT_EQ(wfp.names_in_force()[5], "Kolva allow server 10.0.0.2 port 443");
  // Re-adding the provider and sublayer hits ones already present; that is logged at debug and is
  // not a failure.
  EXPECT_TRUE(log.contains(LogLevel::debug, kTarget, "[wfp_ctrl] provider already exists — idempotent"));
  EXPECT_TRUE(log.contains(LogLevel::debug, kTarget, "[wfp_ctrl] sublayer already exists — idempotent"));
}

// fixed_engine makes every open return the same invalid handle, including disable's own session.
// closed therefore stays empty across a failed enable, a held enable, a replacing enable and a
// disable.
TEST_F(KillswitchTest, EngineHandlesOfZeroOrAllOnesAreNeverClosed) {
  for (WfpHandle invalid : {WfpHandle{0}, ~WfpHandle{0}}) {
    FakeWfpPlatform platform;
    platform.adapters["kolva-tun"] = kLuid;
    platform.fixed_engine = invalid;
    KillswitchEngineSlot s;
    platform.fail("filter_add", 1, kAccessDenied);
    // The first filter_add fails, so this enable's abort path is run with an invalid handle.
    EXPECT_FALSE(kolva::killswitch_enable(platform, s, {}, "kolva-tun", 443));
    EXPECT_TRUE(kolva::killswitch_enable(platform, s, {}, "kolva-tun", 443));  // held, not closed
    ASSERT_TRUE(kolva::killswitch_enable(platform, s, {}, "kolva-tun", 443));  // replaces, not closed
    ASSERT_TRUE(kolva::killswitch_disable(platform, s));
    EXPECT_THAT(platform.closed, IsEmpty());
  }
}

// store_killswitch_engine is called with a handle the platform never opened; only closing the held
// 0x1000 matters here.
TEST_F(KillswitchTest, PoisonedSlotClosesEachNewSessionAndDisableTakesNothing) {
  ASSERT_TRUE(enable());
  wfp.close_throws = true;
  // Closing the held session fails while the lock is held: the slot is poisoned.
  EXPECT_THROW(kolva::store_killswitch_engine(wfp, slot, 0x2000), std::runtime_error);
  // After the throw, the slot gives nothing, even though 0x1000 stays open.
  EXPECT_EQ(held(), std::nullopt);
  wfp.close_throws = false;
  wfp.closed.clear();
  log.clear();

  // An enable still succeeds, but its session ends at once.
  ASSERT_TRUE(enable());
  // The second enable's session 0x1001 cannot be stored, so it is closed right after it succeeds.
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1001}));
  EXPECT_EQ(wfp.names_in_force().size(), 11u);  // the first session's, which nothing can close now
  EXPECT_EQ(log.messages().back(), "[wfp_ctrl] kill-switch enabled successfully");

  // A disable takes and closes nothing, yet still removes the provider's objects.
  wfp.closed.clear();
  log.clear();
  ASSERT_TRUE(kolva::killswitch_disable(wfp, slot));
  // Disable opens its own non-dynamic session 0x1002 and closes it. 0x1000 is untouched, but
  // enumeration still deletes every provider row.
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1002}));  // only its own plain session
  EXPECT_EQ(wfp.open_engines, std::set<WfpHandle>{0x1000});
  EXPECT_THAT(wfp.names_in_force(), IsEmpty());
  EXPECT_EQ(log.messages().back(), "[wfp_ctrl] kill-switch disabled");
}

// --- removal ---

TEST_F(KillswitchTest, DisableWhileOnClosesTheSessionThenRemovesWhatIsLeft) {
  ASSERT_TRUE(enable({}));
  wfp.add_leftover_filters(2);  // ids 70010 and 70011, not of the session
  wfp.calls.clear();
  log.clear();

  ASSERT_TRUE(kolva::killswitch_disable(wfp, slot));

  EXPECT_EQ(held(), std::nullopt);
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1000}, WfpHandle{0x1001}));
  EXPECT_THAT(wfp.opened_dynamic, ElementsAre(true, false));
  EXPECT_THAT(wfp.calls, ElementsAre("engine_close", "engine_open", "filter_create_enum_handle",
                                     "filter_enum", "filter_delete_by_id", "filter_delete_by_id",
                                     "free_memory", "filter_destroy_enum_handle", "sublayer_delete_by_key",
                                     "provider_delete_by_key", "engine_close"));
  // One enumeration batch of up to 256 entries; two leftovers fit, so no second request is made.
  EXPECT_THAT(wfp.enum_requests, ElementsAre(256u));
  EXPECT_THAT(
      log.lines(),
      ElementsAre(info("[wfp_ctrl] killswitch_disable: removing Kolva WFP rules"),
                  debug("[wfp_ctrl] deleted Kolva filter id=70010"),
                  debug("[wfp_ctrl] deleted Kolva filter id=70011"), info("[wfp_ctrl] sublayer removed"),
                  info("[wfp_ctrl] provider removed"), info("[wfp_ctrl] kill-switch disabled")));
  EXPECT_TRUE(wfp.open_engines.empty());
}

// With nothing held, disable still opens and closes its own session 0x1000. The status 0x80320007
// from the sublayer delete only warns, and disable still succeeds.
TEST_F(KillswitchTest, DisableWhileOffClosesNothingAndSucceeds) {
  ASSERT_TRUE(kolva::killswitch_disable(wfp, slot));
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1000}));  // its own plain session
  EXPECT_THAT(log.lines(), ElementsAre(info("[wfp_ctrl] killswitch_disable: removing Kolva WFP rules"),
                                       warn("[wfp_ctrl] remove sublayer: 0x80320007"),
                                       debug("[wfp_ctrl] provider not found (already clean)"),
                                       info("[wfp_ctrl] kill-switch disabled")));
}

// Call 2 of engine_open is disable's own session. That failure only warns, and the held session is
// still taken and closed.
TEST_F(KillswitchTest, DisableWhoseEngineCannotOpenStillTakesTheSessionAndSucceeds) {
  ASSERT_TRUE(enable());
  wfp.fail("engine_open", 2, 0x6E4);
  log.clear();
  ASSERT_TRUE(kolva::killswitch_disable(wfp, slot));
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1000}));
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_THAT(
      log.lines(),
      ElementsAre(info("[wfp_ctrl] killswitch_disable: removing Kolva WFP rules"),
                  warn("[wfp_ctrl] killswitch_disable: cannot open engine: [wfp_ctrl] FwpmEngineOpen0 "
                       "failed: 0x000006E4"),
                  info("[wfp_ctrl] kill-switch disabled")));
}

// Cleanup works in its own session 0x1001 and never touches the slot. It deletes the 10 rows (9
// fixed plus one server) and the provider and sublayer, while 0x1000 stays held.
TEST_F(KillswitchTest, CleanupRemovesTheObjectsButLeavesTheHeldSession) {
  ASSERT_TRUE(enable({"10.0.0.1"}));
  log.clear();
  kolva::cleanup_orphaned_wfp(wfp);

  EXPECT_EQ(held(), WfpHandle{0x1000});
  EXPECT_THAT(wfp.names_in_force(), IsEmpty());
  EXPECT_FALSE(wfp.provider_exists || wfp.sublayer_exists);
  EXPECT_THAT(wfp.opened_dynamic, ElementsAre(true, false));
  EXPECT_THAT(wfp.closed, ElementsAre(WfpHandle{0x1001}));
  auto messages = log.messages();
  EXPECT_EQ(messages.front(), "[wfp_ctrl] checking for orphaned Kolva WFP filters");
  EXPECT_EQ(std::count_if(
                messages.begin(), messages.end(),
                [](const std::string& m) { return m.starts_with("[wfp_ctrl] deleted Kolva filter id="); }),
            10);
  EXPECT_EQ(messages.back(), "[wfp_ctrl] orphan cleanup complete");
}

// Cleanup returns nothing; an engine that cannot open only adds a warning after the opening line.
TEST_F(KillswitchTest, CleanupWhoseEngineCannotOpenOnlyWarns) {
  wfp.fail("engine_open", 1, 0x6E4);
  kolva::cleanup_orphaned_wfp(wfp);
  EXPECT_THAT(log.lines(),
              ElementsAre(info("[wfp_ctrl] checking for orphaned Kolva WFP filters"),
                          warn("[wfp_ctrl] cleanup_orphaned_wfp: cannot open WFP engine: [wfp_ctrl] "
                               "FwpmEngineOpen0 failed: 0x000006E4")));
}

// Each request asks for 256 entries, and the loop stops after a batch of fewer. 0 and 255 take one
// request; 256 takes two, the second returning none; 600 takes three (256, 256, 88). Every batch
// handed out is freed, and the handle is destroyed once.
TEST_F(KillswitchTest, FiltersAreFetchedInBatchesOf256UntilOneHoldsFewer) {
  for (int count : {0, 255, 256, 600}) {
    FakeWfpPlatform platform;
    platform.add_leftover_filters(count);
    kolva::remove_owned_wfp_objects(platform, 0x1000);
    std::vector<std::uint32_t> fetches(static_cast<std::size_t>(count / 256 + 1), 256u);
    EXPECT_EQ(platform.enum_requests, fetches) << count;
    EXPECT_EQ(platform.deleted_ids.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(platform.batches_freed, platform.batches_given) << count;
    EXPECT_THAT(platform.names_in_force(), IsEmpty());
    EXPECT_EQ(platform.count("filter_destroy_enum_handle"), 1);
  }
}

// The entry at index 1 is empty, so 70002 is never asked to be deleted and writes no line. The
// filter_not_found status for 70001 is logged at debug as idempotent, and 70003 is still deleted.
TEST_F(KillswitchTest, FilterThatCannotBeDeletedIsLoggedAndTheRestGoesOn) {
  wfp.add_leftover_filters(3);
  wfp.empty_entries = {1};
  wfp.fail("filter_delete_by_id", 1, kolva::wfp_status::filter_not_found);
  kolva::remove_owned_wfp_objects(wfp, 0x1000);
  EXPECT_THAT(wfp.deleted_ids, ElementsAre(70001u, 70003u));
  EXPECT_THAT(log.lines(),
              ElementsAre(debug("[wfp_ctrl] delete filter id=70001: 0x80320003 (idempotent)"),
                          debug("[wfp_ctrl] deleted Kolva filter id=70003"),
                          info("[wfp_ctrl] sublayer removed"), info("[wfp_ctrl] provider removed")));
}

// Enumeration failures never stop the sublayer and provider deletes. If no handle is created,
// there is no enum and no destroy.
TEST_F(KillswitchTest, EnumerationFailuresFallThroughToTheSublayerAndProvider) {
  {
    FakeWfpPlatform platform;
    platform.fail("filter_create_enum_handle", 1, 0x80320004);
    LogCapture capture;
    kolva::remove_owned_wfp_objects(platform, 0x1000);
    EXPECT_EQ(platform.count("filter_enum"), 0);
    EXPECT_EQ(platform.count("filter_destroy_enum_handle"), 0);
    EXPECT_EQ(
        capture.messages().front(),
        "[wfp_ctrl] FwpmFilterCreateEnumHandle0: 0x80320004 — falling through to sublayer/provider delete");
    EXPECT_EQ(platform.count("provider_delete_by_key"), 1);
  }
  {
    FakeWfpPlatform platform;
    // The second filter_enum fails, so only the first batch of 256 of the 300 is deleted and
    // freed. A failed destroy of the handle also only warns.
    platform.add_leftover_filters(300);
    platform.fail("filter_enum", 2, 0x8032001D);
    platform.fail("filter_destroy_enum_handle", 1, 6);
    LogCapture capture;
    kolva::remove_owned_wfp_objects(platform, 0x1000);
    EXPECT_EQ(platform.deleted_ids.size(), 256u);
    EXPECT_TRUE(capture.contains(LogLevel::warn, kTarget, "[wfp_ctrl] FwpmFilterEnum0: 0x8032001D"));
    EXPECT_TRUE(
        capture.contains(LogLevel::warn, kTarget, "[wfp_ctrl] FwpmFilterDestroyEnumHandle0: 0x00000006"));
    EXPECT_EQ(platform.batches_freed, 1);
    EXPECT_EQ(platform.count("sublayer_delete_by_key"), 1);
    EXPECT_EQ(platform.count("provider_delete_by_key"), 1);
  }
}

// Status 0 with an existing object logs removal at info. The two statuses taken as already clean
// log at debug. Every other status, including each clean status given for the other object, warns.
TEST_F(KillswitchTest, SublayerAndProviderDeletionStatusesPickTheirLines) {
  struct Case {
    std::uint32_t sublayer_status;
    std::uint32_t provider_status;
    CapturedLine sublayer_line;
    CapturedLine provider_line;
  };
  const Case cases[] = {
      {0, 0, info("[wfp_ctrl] sublayer removed"), info("[wfp_ctrl] provider removed")},
      {0x80320008, 0x80320005, debug("[wfp_ctrl] sublayer not found (already clean)"),
       debug("[wfp_ctrl] provider not found (already clean)")},
      // What the platform answers for a missing sublayer is not the status that counts as clean.
      {0x80320007, 0x80320008, warn("[wfp_ctrl] remove sublayer: 0x80320007"),
       warn("[wfp_ctrl] remove provider: 0x80320008")},
      {0x8032000A, 0x8032000A, warn("[wfp_ctrl] remove sublayer: 0x8032000A"),
       warn("[wfp_ctrl] remove provider: 0x8032000A")},
  };
  for (const Case& c : cases) {
    FakeWfpPlatform platform;
    platform.fail("sublayer_delete_by_key", 1, c.sublayer_status);
    platform.fail("provider_delete_by_key", 1, c.provider_status);
    // With status 0, the object must exist so that deleting it succeeds.
    if (c.sublayer_status == 0) platform.sublayer_exists = true;
    if (c.provider_status == 0) platform.provider_exists = true;
    LogCapture capture;
    kolva::remove_owned_wfp_objects(platform, 0x1000);
    EXPECT_THAT(capture.lines(), ElementsAre(c.sublayer_line, c.provider_line));
  }
}

}  // namespace
