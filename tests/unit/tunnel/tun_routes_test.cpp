/*
 * Unit tests for the tunnel routing helpers: starting PowerShell, pulling proxy hosts out of a
 * JSON config, resolving them to IPv4 bypass addresses, classifying bogon addresses, checking DNS
 * entries, and building and judging the route and DNS scripts. Process-driven tests queue one
 * outcome on FakeProcessRunner, call the function, then check the one recorded call through
 * only_script and the lines collected by LogCapture. Whole scripts are compared against fixture
 * files, so any change to script text must be matched in the fixture. Expected log lines name a
 * target, and DNS entry warnings use a different target from the other lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fake_process_runner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_appdata.hpp"
#include "tunnel/tun_routes.hpp"

namespace kolva {
namespace {

using testing::CapturedLine;
using testing::FakeProcessRunner;
using testing::LogCapture;
using testing::read_file;
using Strings = std::vector<std::string>;

// Target expected on every route, resolver, PowerShell output and stderr line built by the info
// and warn builders below.
constexpr const char* kTarget = "kolva_helper_lib::tun_ctrl::windows_impl";
// Target used only for the warning written when a DNS server entry is dropped.
constexpr const char* kDnsEntryTarget = "kolva_helper_lib::tun_ctrl";
// The five options expected before the script; only_script compares the first five arguments
// against these, so the script must be the sixth and last argument.
const Strings kPowershellOptions = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                    "-Command"};

// Reads a fixture from the fixtures directory beside this source file, located through __FILE__. A
// missing file fails the current test here and returns an empty text, so the script comparison
// that follows also fails instead of crashing.
std::string fixture(const char* name) {
  auto text = read_file(std::filesystem::path(__FILE__).parent_path() / "fixtures" / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Takes stdout first, then stderr, then the exit code, which is not the field order of
// ProcessOutput. With the defaults, printed("x") means exit code 0 and empty stderr.
ProcessOutput printed(std::string out, std::string err = "", std::uint32_t code = 0) {
  return ProcessOutput{code, std::move(out), std::move(err)};
}

// The script that the one PowerShell run was given, after checking how PowerShell was started.
std::string only_script(const FakeProcessRunner& runner) {
  EXPECT_EQ(runner.calls.size(), 1u);
  // Stops before indexing calls[0] when the count is wrong; the failure has already been reported
  // just above.
  if (runner.calls.size() != 1) return {};
  const auto& call = runner.calls[0];
  EXPECT_EQ(call.program, "powershell");
  EXPECT_EQ(call.arguments.size(), 6u);
  EXPECT_EQ(Strings(call.arguments.begin(), call.arguments.begin() + 5), kPowershellOptions);
  // With exactly six arguments checked, the last one is the script.
  return call.arguments.back();
}

// --- run_powershell -------------------------------------------------------------------------

TEST(RunPowershell, StartsBarePowershellWithTheScriptAsTheLastOfSixArgumentsAndReturnsItsOutcome) {
  FakeProcessRunner runner;
  runner.outcomes.push_back(printed("out", "err", 7));
  // The script contains quotes, a space and newlines, and must arrive unchanged as one argument.
  // Exit code 7 still yields a value, so a nonzero exit is not an error here.
  const auto outcome = run_powershell(runner, "Write-Output 'x y'\n$a=1\n");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, printed("out", "err", 7));
  EXPECT_EQ(only_script(runner), "Write-Output 'x y'\n$a=1\n");

  runner.calls.clear();
  // A start failure is passed back with its text unchanged; configure_routes and set_adapter_dns,
  // by contrast, add a "spawn powershell: " prefix.
  runner.outcomes.push_back(
      std::unexpected(std::string("The system cannot find the file specified. (os error 2)")));
  EXPECT_EQ(run_powershell(runner, "x"),
            std::unexpected(std::string("The system cannot find the file specified. (os error 2)")));
}

// --- extract_bypass_hosts ------------------------------------------------------------------

struct ExtractCase {
  const char* name;
  std::string config;
  Strings hosts;
};

TEST(ExtractBypassHosts, TakesProxyServerAddressesInOrderOnceEach) {
  // Within one outbound, vnext addresses come first, then servers, then settings.address, whatever
  // the key order in the JSON. Duplicates are compared case-sensitively, so X.example stays next
  // to x.example. Only freedom, dns, loopback and blackhole are skipped, and only on an exact
  // match, so "Freedom" and "freedom " count. Any other non-empty string protocol counts, even
  // "v". A repeated key takes its last value, so the second outbounds list replaces the first.
  const ExtractCase cases[] = {
      {"vnext, servers, then settings.address, in outbound order",
       R"({"outbounds":[
            {"protocol":"vless","settings":{"address":"c.example","vnext":[{"address":"a.example"}],
                                            "servers":[{"address":"b.example"}]}},
            {"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.9"},{"port":1}]}}]})",
       {"a.example", "b.example", "c.example", "203.0.113.9"}},
      {"duplicates within and across outbounds keep their first place",
       R"({"outbounds":[
            {"protocol":"vmess","settings":{"vnext":[{"address":"x.example"},{"address":"y.example"}],
                                            "servers":[{"address":"x.example"}]}},
            {"protocol":"ss","settings":{"address":"y.example"}},
            {"protocol":"ss","settings":{"address":"X.example"}}]})",
       {"x.example", "y.example", "X.example"}},
      {"texts are taken as they stand",
       R"({"outbounds":[{"protocol":"socks","settings":{"address":" padded.example "}},
                        {"protocol":"socks","settings":{"address":"caf\u00e9.example"}}]})",
       {" padded.example ", "caf\xC3\xA9.example"}},
      {"non-proxy protocols are skipped, compared exactly",
       R"({"outbounds":[
            {"protocol":"freedom","settings":{"address":"1.example"}},
            {"protocol":"dns","settings":{"address":"2.example"}},
            {"protocol":"loopback","settings":{"address":"3.example"}},
            {"protocol":"blackhole","settings":{"address":"4.example"}},
            {"protocol":"Freedom","settings":{"address":"5.example"}},
            {"protocol":"freedom ","settings":{"address":"6.example"}}]})",
       {"5.example", "6.example"}},
      {"protocol missing, empty or not a string",
       R"({"outbounds":[
            {"settings":{"address":"1.example"}},
            {"protocol":"","settings":{"address":"2.example"}},
            {"protocol":7,"settings":{"address":"3.example"}},
            {"protocol":null,"settings":{"address":"4.example"}}]})",
       {}},
      {"settings must be present, of any type; lookups into non-objects find nothing",
       R"({"outbounds":[
            {"protocol":"vless"},
            {"protocol":"vless","settings":null},
            {"protocol":"vless","settings":[{"address":"in-array.example"}]},
            {"protocol":"vless","settings":{"vnext":{"address":"vnext-object.example"},
                                            "servers":"s.example"}},
            {"protocol":"vless","settings":{"vnext":[["nested.example"],"plain.example",{"address":"ok.example"}]}},
            "not-an-object",
            7]})",
       {"ok.example"}},
      {"only non-empty string addresses count",
       R"({"outbounds":[{"protocol":"vless","settings":{"address":"","vnext":[{"address":1},{"address":null},
                        {"address":["a.example"]},{"address":{"x":1}},{"address":""}]}}]})",
       {}},
      {"a repeated key reads as its last value",
       R"({"outbounds":[{"protocol":"freedom","protocol":"vless",
                         "settings":{"address":"first.example","address":"last.example"}}],
           "outbounds":[{"protocol":"vless","settings":{"address":"second-list.example"}}]})",
       {"second-list.example"}},
      {"outbounds absent or not an array",
       R"({"outbound":[{"protocol":"vless","settings":{"address":"a"}}]})",
       {}},
      {"outbounds an object", R"({"outbounds":{"protocol":"vless","settings":{"address":"a"}}})", {}},
      {"the document an array", R"([{"outbounds":[{"protocol":"vless","settings":{"address":"a"}}]}])", {}},
      {"blanks around the document",
       " \r\n\t{\"outbounds\":[{\"protocol\":\"v\",\"settings\":{\"address\":\"a\"}}]} \n",
       {"a"}},
  };
  // The case name is printed on failure so the failing case can be found.
  for (const auto& c : cases)
    EXPECT_EQ(extract_bypass_hosts(c.config), c.hosts) << c.name;
}

TEST(ExtractBypassHosts, AnythingButStrictJsonGivesNoHostsAndLogsNothing) {
  const std::string good = R"({"outbounds":[{"protocol":"vless","settings":{"address":"a.example"}}]})";
  // Asserts that the unbroken config works, so each variant below fails only because of its own
  // defect.
  ASSERT_EQ(extract_bypass_hosts(good), Strings{"a.example"});
  // Every variant must give an empty list, the same result as a valid config with no proxies, so
  // callers cannot tell a broken config from an empty one.
  const std::map<std::string, std::string> cases = {
      {"line comment", "// proxy\n" + good},
      {"block comment",
       R"({"outbounds":[/* main */{"protocol":"vless","settings":{"address":"a.example"}}]})"},
      {"trailing comma in a list",
       R"({"outbounds":[{"protocol":"vless","settings":{"address":"a.example"}},]})"},
      {"trailing comma in an object",
       R"({"outbounds":[{"protocol":"vless","settings":{"address":"a.example",}}]})"},
      {"text after the value", good + " x"},
      {"a second value", good + good},
      {"invalid UTF-8 in a string", R"({"outbounds":[{"protocol":"vless","settings":{"address":"a)"
                                    "\xC3\x28"
                                    R"("}}]})"},
      {"invalid UTF-8 outside strings", "\xFF" + good},
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"single quotes", R"({'outbounds':[]})"},
      {"cut off", good.substr(0, good.size() - 1)},
      {"empty", ""},
  };
  // One capture spans all cases, proving that no parse failure writes any log line.
  LogCapture log;
  for (const auto& [name, config] : cases)
    EXPECT_EQ(extract_bypass_hosts(config), Strings{}) << name;
  EXPECT_EQ(log.lines(), std::vector<CapturedLine>{});
}

// --- resolve_bypass_ips --------------------------------------------------------------------

class FakeResolver final : public HostResolver {
 public:
  // Answers keyed by the exact host text; a host with no entry fails with a Windows-style "no such
  // host" message.
  std::map<std::string, std::expected<std::vector<IpAddress>, std::string>> answers;
  // Every host passed to lookup, in order, so tests can prove that address literals skip the
  // resolver.
  Strings asked;
  std::expected<std::vector<IpAddress>, std::string> lookup(std::string_view host) override {
    asked.emplace_back(host);
    auto it = answers.find(std::string(host));
    if (it == answers.end()) return std::unexpected(std::string("No such host is known. (os error 11001)"));
    return it->second;
  }
};

// Both helpers dereference the parse result without checking it, so they must only be given valid
// literal text.
IpAddress v4(std::string_view text) {
  return *parse_ipv4(text);
}
IpAddress v6(std::string_view text) {
  return *parse_ipv6(text);
}

TEST(ResolveBypassIps, KeepsIpv4ResultsInResolverOrderOnceEachAndWarnsForHostsThatFail) {
  FakeResolver resolver;
  resolver.answers["a.example"] =
      std::vector<IpAddress>{v6("2001:db8::1"), v4("203.0.113.2"), v4("203.0.113.1"), v4("203.0.113.2")};
  resolver.answers["b.example"] = std::vector<IpAddress>{v4("203.0.113.1"), v4("198.18.0.5")};
  resolver.answers["v6only.example"] = std::vector<IpAddress>{v6("2001:db8::2")};
  resolver.answers["nothing.example"] = std::vector<IpAddress>{};
  LogCapture log;
  const auto ips =
      resolve_bypass_ips(resolver, {"a.example", "missing.example", "v6only.example", "203.0.113.2",
                                    "2001:db8::3", "b.example", "nothing.example", "192.0.2.1"});
  EXPECT_EQ(ips, (Strings{"203.0.113.2", "203.0.113.1", "198.18.0.5", "192.0.2.1"}));
  EXPECT_EQ(resolver.asked,
            (Strings{"a.example", "missing.example", "v6only.example", "b.example", "nothing.example"}))
      << "address literals are never looked up";
  EXPECT_EQ(
      log.lines(),
      (std::vector<CapturedLine>{{LogLevel::warn, kTarget,
                                  "[tun_ctrl] resolve bypass host 'missing.example' failed: No such host is "
                                  "known. (os error 11001)"}}));
}

// Text with a leading zero or brackets is not a strict literal, so it is looked up. The mapped
// IPv6 literal is not looked up, and it adds nothing because it is not turned into its IPv4 form.
TEST(ResolveBypassIps, TextsThatAreNotStrictLiteralsGoToTheResolver) {
  FakeResolver resolver;
  resolver.answers["010.0.0.1"] = std::vector<IpAddress>{v4("8.0.0.1")};
  resolver.answers["[::1]"] = std::vector<IpAddress>{};
  EXPECT_EQ(resolve_bypass_ips(resolver, {"010.0.0.1", "[::1]", "::ffff:192.0.2.7"}), Strings{"8.0.0.1"});
  EXPECT_EQ(resolver.asked, (Strings{"010.0.0.1", "[::1]"}));
  EXPECT_EQ(resolve_bypass_ips(resolver, {}), Strings{});
}

// --- is_bogon ------------------------------------------------------------------------------

TEST(IsBogon, FakeAndBogonRangesOnly) {
  const std::map<std::string, bool> cases = {
      {"198.18.0.0", true},        {"198.19.255.255", true},
      {"198.17.255.255", false},   {"198.20.0.0", false},
      {"127.0.0.1", true},         {"127.255.255.255", true},
      {"0.0.0.0", true},           {"0.0.0.1", false},
      {"0.1.0.0", false},          {"239.255.255.255", false},
      {"240.0.0.0", true},         {"255.255.255.255", true},
      {"169.254.1.1", true},       {"169.253.0.1", false},
      {"169.255.0.1", false},      {"10.0.0.1", false},
      {"172.16.0.1", false},       {"192.168.1.1", false},
      {"100.64.0.1", false},       {"8.8.8.8", false},
      {"224.0.0.1", false},        {"", false},
      {"localhost", false},        {"::1", false},
      {"::ffff:127.0.0.1", false}, {"127.0.0.01", false},
      {"127.0.0", false},          {" 127.0.0.1", false},
  };
  for (const auto& [address, bogon] : cases)
    EXPECT_EQ(is_bogon(address), bogon) << address;
}

// --- configure_routes ----------------------------------------------------------------------

TEST(ConfigureRoutes, WritesTheRouteScriptWithOneBypassLinePerAddress) {
  FakeProcessRunner runner;
  runner.outcomes.push_back(printed("VERIFIED\r\n"));
  // Each bypass address becomes its own line in the script, in the order given; the fixture holds
  // the exact expected text.
  EXPECT_TRUE(configure_routes(runner, "kolva-tun0", "10.8.0.2/24", {"203.0.113.7", "198.51.100.20"}));
  EXPECT_EQ(only_script(runner), fixture("route_script_two_bypass.ps1"));
}

TEST(ConfigureRoutes, WithoutBypassAddressesTheAdapterIndexLineFollowsTheAddressWait) {
  FakeProcessRunner runner;
  runner.outcomes.push_back(printed("VERIFIED\r\n"));
  // With an empty bypass list, the fixture shows the adapter index line directly after the wait
  // for the address.
  EXPECT_TRUE(configure_routes(runner, "Tun_1", "10.0.0.255/30", {}));
  EXPECT_EQ(only_script(runner), fixture("route_script_no_bypass.ps1"));
}

struct GatewayCase {
  const char* gateway;
  // A nullptr error means the gateway is accepted and the other fields give the expected script
  // text.
  const char* address;  // as written into the script; nullptr when the gateway is refused
  const char* prefix;
  const char* next_hop;
  // The exact error text when the gateway is refused; nullptr when it is accepted.
  const char* error;
};

TEST(ConfigureRoutes, ReadsTheGatewayAndComputesTheNextHop) {
  // The next hop is the gateway with its last octet increased by one and wrapped at 256, whatever
  // the prefix: .2 gives .3, .255 gives .0, even for /32. The text is split at the first slash: no
  // slash gives "missing prefix", checked first so "" fails that way; then the address must be
  // strict IPv4; then the prefix must be decimal digits with at most one leading plus sign.
  // Leading zeros are dropped and any value from 0 to 255 is accepted, even 128. A value of 256 or
  // more, including an overflowing one, and any minus sign, even -0, give "bad prefix".
  const GatewayCase cases[] = {
      {"10.0.0.2/30", "10.0.0.2", "30", "10.0.0.3", nullptr},
      {"10.0.0.255/24", "10.0.0.255", "24", "10.0.0.0", nullptr},
      {"10.0.5.255/24", "10.0.5.255", "24", "10.0.5.0", nullptr},
      {"255.255.255.255/32", "255.255.255.255", "32", "255.255.255.0", nullptr},
      {"10.8.0.2/+24", "10.8.0.2", "24", "10.8.0.3", nullptr},
      {"10.8.0.2/024", "10.8.0.2", "24", "10.8.0.3", nullptr},
      {"10.8.0.2/0000000000024", "10.8.0.2", "24", "10.8.0.3", nullptr},
      {"10.8.0.2/0", "10.8.0.2", "0", "10.8.0.3", nullptr},
      {"10.8.0.2/33", "10.8.0.2", "33", "10.8.0.3", nullptr},
      {"10.8.0.2/128", "10.8.0.2", "128", "10.8.0.3", nullptr},
      {"10.8.0.2/255", "10.8.0.2", "255", "10.8.0.3", nullptr},
      {"10.8.0.2", nullptr, nullptr, nullptr, "gateway '10.8.0.2' missing prefix"},
      {"", nullptr, nullptr, nullptr, "gateway '' missing prefix"},
      {"fd00::2/64", nullptr, nullptr, nullptr, "gateway 'fd00::2/64' not IPv4"},
      {"10.8.0.02/24", nullptr, nullptr, nullptr, "gateway '10.8.0.02/24' not IPv4"},
      {"10.8.0/24", nullptr, nullptr, nullptr, "gateway '10.8.0/24' not IPv4"},
      {" 10.8.0.2/24", nullptr, nullptr, nullptr, "gateway ' 10.8.0.2/24' not IPv4"},
      {"/24", nullptr, nullptr, nullptr, "gateway '/24' not IPv4"},
      {"10.8.0.2/256", nullptr, nullptr, nullptr, "gateway '10.8.0.2/256' bad prefix"},
      {"10.8.0.2/99999999999999999999", nullptr, nullptr, nullptr,
       "gateway '10.8.0.2/99999999999999999999' bad prefix"},
      {"10.8.0.2/-1", nullptr, nullptr, nullptr, "gateway '10.8.0.2/-1' bad prefix"},
      {"10.8.0.2/-0", nullptr, nullptr, nullptr, "gateway '10.8.0.2/-0' bad prefix"},
      {"10.8.0.2/", nullptr, nullptr, nullptr, "gateway '10.8.0.2/' bad prefix"},
      {"10.8.0.2/+", nullptr, nullptr, nullptr, "gateway '10.8.0.2/+' bad prefix"},
      {"10.8.0.2/++24", nullptr, nullptr, nullptr, "gateway '10.8.0.2/++24' bad prefix"},
      {"10.8.0.2/24 ", nullptr, nullptr, nullptr, "gateway '10.8.0.2/24 ' bad prefix"},
      {"10.8.0.2/2a", nullptr, nullptr, nullptr, "gateway '10.8.0.2/2a' bad prefix"},
      {"10.8.0.2/24/8", nullptr, nullptr, nullptr, "gateway '10.8.0.2/24/8' bad prefix"},
  };
  for (const auto& c : cases) {
    // A new runner for each case, so each case's call list holds only its own run.
    FakeProcessRunner runner;
    runner.outcomes.push_back(printed("VERIFIED\n"));
    const auto result = configure_routes(runner, "kolva-tun0", c.gateway, {});
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(std::string(c.error))) << c.gateway;
      // A refused gateway returns before any PowerShell process is started.
      EXPECT_TRUE(runner.calls.empty()) << c.gateway << ": no script runs";
      continue;
    }
    EXPECT_TRUE(result.has_value()) << c.gateway;
    const std::string script = only_script(runner);
    // Checks substrings rather than the whole script, so only the address, the prefix and the next
    // hop are pinned here.
    EXPECT_NE(
        script.find(std::string("-IPAddress ") + c.address + " -PrefixLength " + c.prefix + " -ErrorAction"),
        std::string::npos)
        << c.gateway;
    EXPECT_NE(script.find(std::string("-NextHop ") + c.next_hop + " -RouteMetric 0"), std::string::npos)
        << c.gateway;
  }
}

// One queued process outcome, the expected result, and the exact log lines that must appear.
struct OutcomeCase {
  const char* name;
  std::expected<ProcessOutput, std::string> outcome;
  std::expected<void, std::string> result;
  std::vector<CapturedLine> log;
};

// Builders for expected lines at the main target; info(...) and warn(...) give a CapturedLine with
// that level.
constexpr testing::LineBuilder info{LogLevel::info, kTarget};
constexpr testing::LineBuilder warn{LogLevel::warn, kTarget};
std::unexpected<std::string> error(std::string text) {
  return std::unexpected(std::move(text));
}

TEST(ConfigureRoutes, OnlyTheMarkerWordsDecideAndTheOutputIsLogged) {
  // The cases pass only when VERIFIED appears and UNVERIFIED does not; the exit code and any ERR:
  // marker text never make a run pass. Stdout is logged at info and quoted in the error with
  // blanks trimmed at both ends, while line breaks inside are kept. Each invalid UTF-8 sequence
  // becomes U+FFFD, and the marker is still found around it. Stderr is warned after trimming
  // Unicode blanks such as no-break and ideographic space; stderr made only of blanks is not
  // warned. A start failure logs nothing.
  const OutcomeCase cases[] = {
      {"verified, whatever the exit code",
       printed("\r\nVERIFIED\r\n", "", 1),
       {},
       {info("[tun_ctrl] configure_routes output: VERIFIED")}},
      {"verified among other text",
       printed("New-NetRoute : warning\r\nVERIFIED\r\nbye\r\n"),
       {},
       {info("[tun_ctrl] configure_routes output: New-NetRoute : warning\r\nVERIFIED\r\nbye")}},
      {"not verified",
       printed("UNVERIFIED best=12 tun=17\r\n"),
       error("routing not verified: UNVERIFIED best=12 tun=17"),
       {info("[tun_ctrl] configure_routes output: UNVERIFIED best=12 tun=17")}},
      {"both words",
       printed("VERIFIED\r\nUNVERIFIED best= tun=\r\n"),
       error("routing not verified: VERIFIED\r\nUNVERIFIED best= tun="),
       {info("[tun_ctrl] configure_routes output: VERIFIED\r\nUNVERIFIED best= tun=")}},
      {"no adapter",
       printed("ERR:no-adapter\r\n", "", 4),
       error("routing not verified: ERR:no-adapter"),
       {info("[tun_ctrl] configure_routes output: ERR:no-adapter")}},
      {"no marker at all",
       printed(""),
       error("routing not verified: "),
       {info("[tun_ctrl] configure_routes output: ")}},
      {"invalid UTF-8 around the marker",
       printed("\xFF\xFEVERIFIED\xC3\r\n"),
       {},
       {info("[tun_ctrl] configure_routes output: \xEF\xBF\xBD\xEF\xBF\xBDVERIFIED\xEF\xBF\xBD")}},
      {"standard error is warned, trimmed of Unicode blanks",
       printed("VERIFIED\r\n", "\xC2\xA0 Find-NetRoute : not found\r\n\xE3\x80\x80"),
       {},
       {info("[tun_ctrl] configure_routes output: VERIFIED"),
        warn("[tun_ctrl] configure_routes stderr: Find-NetRoute : not found")}},
      {"standard error of blanks only is not warned",
       printed("VERIFIED", " \r\n\t"),
       {},
       {info("[tun_ctrl] configure_routes output: VERIFIED")}},
      {"PowerShell cannot start",
       error("The system cannot find the file specified. (os error 2)"),
       error("spawn powershell: The system cannot find the file specified. (os error 2)"),
       {}},
  };
  for (const auto& c : cases) {
    // A new runner and capture for each case keep outcomes and log lines from leaking between
    // cases.
    FakeProcessRunner runner;
    runner.outcomes.push_back(c.outcome);
    LogCapture log;
    EXPECT_EQ(configure_routes(runner, "kolva-tun0", "10.8.0.2/24", {"203.0.113.7"}), c.result) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

// --- validate_dns_server and quote_all -----------------------------------------------------

TEST(ValidateDnsServer, GivesTheCanonicalFormOrDropsTheEntryWithAWarning) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"1.1.1.1", "1.1.1.1"},
      {"  8.8.8.8\t", "8.8.8.8"},
      {"\xC2\xA0"
       "9.9.9.9\xE2\x80\x83",
       "9.9.9.9"},
      {"2606:4700:4700:0000:0000:0000:0000:1111", "2606:4700:4700::1111"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"fe80::1:2", "fe80::1:2"},
      {"1.1.1.01", std::nullopt},
      {"1.1.1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"dns.example", std::nullopt},
      {"fe80::1%12", std::nullopt},
      {"[::1]", std::nullopt},
      {"1.1.1.1:53", std::nullopt},
  };
  for (const auto& [entry, canonical] : cases) {
    LogCapture log;
    EXPECT_EQ(validate_dns_server(entry), canonical) << entry;
    // Only a dropped entry warns, and the warning quotes the raw entry before trimming.
    const std::vector<CapturedLine> expected_log =
        canonical ? std::vector<CapturedLine>{}
                  : std::vector<CapturedLine>{{LogLevel::warn, kDnsEntryTarget,
                                               "[tun_ctrl] dropping invalid DNS server '" + entry + "'"}};
    EXPECT_EQ(log.lines(), expected_log) << entry;
  }
}

TEST(QuoteAll, PutsEachTextBetweenSingleQuotes) {
  // An empty text still becomes a pair of quotes, and an empty list stays empty.
  EXPECT_EQ(quote_all({"1.1.1.1", "::1", ""}), (Strings{"'1.1.1.1'", "'::1'", "''"}));
  EXPECT_EQ(quote_all({}), Strings{});
}

// --- set_adapter_dns -----------------------------------------------------------------------

TEST(SetAdapterDns, WritesTheDnsScriptWithTheQuotedServersInOrder) {
  FakeProcessRunner runner;
  runner.outcomes.push_back(printed("DNS-SET=1.1.1.1\r\n"));
  EXPECT_TRUE(set_adapter_dns(runner, "kolva-tun0", {"1.1.1.1", "2606:4700:4700::1111", "1.1.1.1"}));
  EXPECT_EQ(only_script(runner), fixture("dns_script.ps1"));
}

TEST(SetAdapterDns, SucceedsOnlyWhenTheScriptReportsIpv4Servers) {
  // Wraps the expected stdout text as an info line under the DNS output prefix.
  auto dns_info = [](std::string text) { return info("[tun_ctrl] set_adapter_dns output: " + text); };
  // Success needs a DNS-SET= report; ERR: markers, including dns-empty when only IPv6 servers read
  // back, fail with "DNS not assigned: " followed by the trimmed output. The exit code is ignored,
  // stderr is warned after the output line, and a start failure logs nothing.
  const OutcomeCase cases[] = {
      {"servers set", printed("DNS-SET=1.1.1.1,8.8.8.8\r\n"), {}, {dns_info("DNS-SET=1.1.1.1,8.8.8.8")}},
      {"exit code ignored", printed("DNS-SET=1.1.1.1\r\n", "", 1), {}, {dns_info("DNS-SET=1.1.1.1")}},
      {"only IPv6 servers read back as none",
       printed("ERR:dns-empty\r\n"),
       error("DNS not assigned: ERR:dns-empty"),
       {dns_info("ERR:dns-empty")}},
      {"no adapter",
       printed("ERR:no-adapter\r\n", "", 4),
       error("DNS not assigned: ERR:no-adapter"),
       {dns_info("ERR:no-adapter")}},
      {"the set command failed",
       printed("", "Set-DnsClientServerAddress : The parameter is incorrect.\r\n", 1),
       error("DNS not assigned: "),
       {dns_info(""), warn("[tun_ctrl] set_adapter_dns stderr: Set-DnsClientServerAddress : The parameter is "
                           "incorrect.")}},
      {"invalid UTF-8",
       printed("\x80"
               "DNS-SET=1.1.1.1\xF0\x9F"),
       {},
       {dns_info("\xEF\xBF\xBD"
                 "DNS-SET=1.1.1.1\xEF\xBF\xBD")}},
      {"PowerShell cannot start",
       error("Access is denied. (os error 5)"),
       error("spawn powershell: Access is denied. (os error 5)"),
       {}},
  };
  for (const auto& c : cases) {
    FakeProcessRunner runner;
    runner.outcomes.push_back(c.outcome);
    LogCapture log;
    // Every case passes one IPv4 server, so the result depends only on the queued outcome.
    EXPECT_EQ(set_adapter_dns(runner, "kolva-tun0", {"1.1.1.1"}), c.result) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

}  // namespace
}  // namespace kolva
