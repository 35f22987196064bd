/*
 * Tests tun_up and tun_down against World, a bundle of fakes wired into a TunnelPlatform.
 * ScriptedRunner, FakeLauncher and the adapter and watcher hooks all push into one steps list, so
 * tests can assert the order in which netsh, adapter deletion, spawning, the watcher, taskkill and
 * each PowerShell script ran. On disk, the tests read the saved state record and the DNS and IPv6
 * backups, and in memory the job slot and the set of expected exits. Further tests cover how
 * xray_asset_directory splits a path, how prepare_xray_log chooses, rotates or refuses its file,
 * and the fixed tear-down scripts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/fake_log_platform.hpp"
#include "base/fake_registry.hpp"
#include "base/log_files.hpp"
#include "base/os_error.hpp"
#include "support/log_capture.hpp"
#include "support/temp_appdata.hpp"
#include "tunnel/dns_protection.hpp"
#include "tunnel/fake_xray_platform.hpp"
#include "tunnel/ipv6_block.hpp"
#include "tunnel/tun_ctrl.hpp"
#include "tunnel/tun_state.hpp"

namespace kolva {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeRegistry;
using testing::FakeXrayPlatform;
using testing::LogCapture;
using Strings = std::vector<std::string>;

// tunnel_messages keeps only lines logged under this target, and most contains() checks compare
// against it exactly.
constexpr std::string_view kTarget = "kolva_helper_lib::tun_ctrl::windows_impl";
// The bring-up writes a DWORD 1 under this key and value; rollback and tear-down put back the
// earlier state.
constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr const char* kPolicyValue = "DisableSmartNameResolution";
// Every successful spawn reports this id, so it appears in steps such as "watcher 4242" and
// "taskkill 4242".
constexpr std::uint32_t kPid = 4242;
// The first handle FakeXrayPlatform gives a job, because job handles start at 0x700.
constexpr NativeHandle kFirstJob = 0x700;
// Contains a space; its parent folder is the expected location_asset.
const std::string kExe = "C:\\Program Files\\xray\\xray.exe";
// The exact answer when the bypass hosts resolve only to fake or bogon addresses. A test pins its
// length in bytes.
const std::string kDnsHijacked =
    "dns_hijacked: системный DNS перехвачен другим VPN (fake-IP). Полностью закройте сторонний VPN, "
    "выполните 'ipconfig /flushdns' и подключитесь снова.";

using Outcome = std::expected<ProcessOutput, std::string>;

// The exit code defaults to 0 and stderr is empty.
ProcessOutput printed(std::string out, std::uint32_t code = 0) {
  return ProcessOutput{code, std::move(out), ""};
}

// Answers each kind of program run from a table and records, in the shared step list, which
// one ran; a hook can look at the world at the moment a kind of run happens.
class ScriptedRunner final : public ProcessRunner {
 public:
  // Keeps a reference to World's steps, so its entries interleave with the launcher's and the
  // adapter hooks'. The list must outlive the runner.
  explicit ScriptedRunner(Strings& steps) : steps_(steps) {}

  // These defaults make the route script report VERIFIED and the DNS script report DNS-SET, so a
  // bring-up succeeds. A kind with no entry gets a default ProcessOutput.
  std::map<std::string, Outcome> outcomes = {
      {"routes", printed("VERIFIED\r\n")},
      {"dns", printed("DNS-SET=1.1.1.1\r\n")},
  };
  // A hook runs after the step is recorded and before the outcome is returned. Tests use it to
  // look at marks or open handles, or to make the registry fail from that moment on.
  std::map<std::string, std::function<void()>> hooks;
  // For PowerShell runs, the script text, which is the last argument, is kept under its kind.
  std::map<std::string, Strings> scripts;

  Outcome run(std::string_view program, const std::vector<std::string>& arguments) override {
    const std::string step = kind(program, arguments);
    steps_.push_back(step);
    if (program == "powershell") scripts[step].push_back(arguments.back());
    if (auto hook = hooks.find(step); hook != hooks.end()) hook->second();
    if (auto outcome = outcomes.find(step); outcome != outcomes.end()) return outcome->second;
    // Value-initialised: exit code 0 with empty output.
    return ProcessOutput{};
  }

 private:
  // netsh and taskkill runs are named by their third argument, giving "netsh add", "netsh delete"
  // or "taskkill 4242"; at() throws if there are fewer arguments. Other scripts are checked in
  // order: reset, then route removal, then New-NetIPAddress. Any other script counts as "dns".
  static std::string kind(std::string_view program, const std::vector<std::string>& arguments) {
    if (program == "netsh") return "netsh " + arguments.at(2);
    if (program == "taskkill") return "taskkill " + arguments.at(2);
    const std::string& script = arguments.back();
    if (script.find("ResetServerAddresses") != std::string::npos) return "dns reset";
    if (script.find("Remove-NetRoute") != std::string::npos) return "route removal";
    if (script.find("New-NetIPAddress") != std::string::npos) return "routes";
    return "dns";
  }
  Strings& steps_;
};

// Known hosts answer first, then hosts with a custom error. Every other host fails with the usual
// not-found message.
class FakeResolver final : public HostResolver {
 public:
  std::map<std::string, std::vector<IpAddress>> hosts;
  // The message for a host that is not known, when it is not the usual one.
  std::map<std::string, std::string> errors;
  std::expected<std::vector<IpAddress>, std::string> lookup(std::string_view host) override {
    if (auto found = hosts.find(std::string(host)); found != hosts.end()) return found->second;
    if (auto error = errors.find(std::string(host)); error != errors.end())
      return std::unexpected(error->second);
    return std::unexpected(std::string("No such host is known. (os error 11001)"));
  }
};

// Records a "spawn" step and the launch, and reads the saved record at that moment. This shows
// whether the partial record was written before the process was started.
class FakeLauncher final : public XrayLauncher {
 public:
  explicit FakeLauncher(Strings& steps) : steps_(steps) {}
  std::optional<std::string> error;
  std::vector<XrayLaunch> launches;
  // The record on disk when xray was started.
  std::optional<TunState> state_at_spawn;

  std::expected<SpawnedXray, std::string> spawn(const XrayLaunch& launch) override {
    steps_.push_back("spawn");
    launches.push_back(launch);
    state_at_spawn = load_state();
    if (error) return std::unexpected(*error);
    // The returned hold shares ownership with the launcher, so use_count shows whether the
    // bring-up still keeps its copy.
    return SpawnedXray{.pid = kPid, .hold = hold};
  }
  // Shared with the bring-up while it holds the started process.
  std::shared_ptr<int> hold = std::make_shared<int>(0);

 private:
  Strings& steps_;
};

// One bring-up's world: fakes of every platform piece, a state folder and a log directory of its own.
struct World {
  // Each World starts with one literal server address and a resolver that maps proxy.example to
  // one IPv4 and one IPv6 address.
  World() {
    write_config({"203.0.113.5"});
    resolver.hosts["proxy.example"] = {*parse_ip_address("198.51.100.7"), *parse_ip_address("2001:db8::1")};
  }

  // Writes a vless outbound whose vnext lists one server per address, plus a freedom outbound. The
  // doubled braces are literal braces in fmt. For two addresses, the server objects are joined by
  // one comma.
  void write_config(const Strings& addresses) {
    std::string servers;
    for (const auto& a : addresses)
      servers += (servers.empty() ? "" : ",") + fmt::format(R"({{"address":"{}","port":443}})", a);
    testing::write_file(config,
                        fmt::format(R"({{"outbounds":[{{"protocol":"vless","settings":{{"vnext":[{}]}}}},)"
                                    R"({{"protocol":"freedom","settings":{{}}}}]}})",
                                    servers));
  }

  // The defaults give a bring-up that succeeds on adapter "wg0".
  std::expected<void, std::string> up(const Strings& dns = {"1.1.1.1"},
                                      const std::string& gateway = "10.8.0.2/24",
                                      const std::string& exe = kExe) {
    return tun_up(platform, "wg0", gateway, dns, config.string(), exe);
  }

  // A value set by the user before any bring-up.
  void set_policy(std::uint8_t value) {
    // The key must be listed in keys as well as carry the value. The four bytes hold the DWORD
    // with its low byte first.
    registry.keys.insert(kPolicyKey);
    registry.values[kPolicyKey][kPolicyValue] = RegistryValue{registry_type::kDword, {value, 0, 0, 0}};
  }
  std::optional<RegistryValue> policy() const { return registry.value(kPolicyKey, kPolicyValue); }

  // The job that the slot holds, or 0.
  NativeHandle held_job() {
    NativeHandle held = 0;
    // Reads the slot under its own lock. 0 means empty, since the fake never hands out handle 0.
    job_slot.with_lock([&](std::optional<JobObject>& job) { held = job ? job->native() : 0; });
    return held;
  }
  bool marked(std::uint32_t pid) {
    bool found = false;
    // A marked id is one whose end the watcher is meant to treat as expected.
    exits.with_lock([&](std::unordered_set<std::uint32_t>& ids) { found = ids.contains(pid); });
    return found;
  }
  // Lines from other targets, such as the shared "kolva_helper_lib::tun_ctrl", are left out.
  Strings tunnel_messages() const {
    Strings out;
    for (const auto& line : log.lines())
      if (line.target == kTarget && line.message.starts_with("[tun_ctrl]")) out.push_back(line.message);
    return out;
  }

  // Declared first, so config and log_dir below can be built from appdata.root(), and the folder
  // is removed only after everything else is destroyed.
  testing::TempAppData appdata;
  LogCapture log;
  Strings steps;
  FakeRegistry registry;
  // runner and launcher bind to steps, which must be declared above them to be constructed first.
  ScriptedRunner runner{steps};
  FakeResolver resolver;
  FakeLauncher launcher{steps};
  FakeXrayPlatform xray;
  XrayJobSlot job_slot;
  ExpectedExits exits;
  std::filesystem::path config = appdata.root() / "xray config.json";
  std::filesystem::path log_dir = appdata.root() / "ProgramData" / "kolva-vpn" / "logs";
  // Holds references to the fakes above, and its lambdas capture this, so a World must stay where
  // it was built.
  TunnelPlatform platform{
      .registry = registry,
      .runner = runner,
      .resolver = resolver,
      .launcher = launcher,
      .xray = xray,
      .job_slot = job_slot,
      .expected_exits = exits,
      .delete_adapter =
          [this](std::string_view name) { steps.push_back("delete adapter " + std::string(name)); },
      .start_watcher = [this](std::uint32_t pid) { steps.push_back("watcher " + std::to_string(pid)); },
      .xray_log_directory = [this] { return log_dir; },
  };
};

class Tunnel : public ::testing::Test, public World {};

// The policy value as a bring-up writes it.
const RegistryValue kDwordOne{registry_type::kDword, {1, 0, 0, 0}};

// The record saved before the process is started: DNS protection and the IPv6 block are set, and
// nothing after them.
const TunState kPartial{.adapter_name = "wg0",
                        .adapter_created = false,
                        .route_added = false,
                        .dns_protected = true,
                        .ipv6_blocked = true,
                        .xray_pid = std::nullopt,
                        .bypass_ips = {},
                        .dns_set = false};

// --- the bring-up -----------------------------------------------------------------------------

TEST_F(Tunnel, BringUpRunsEveryStepInOrderAndRecordsTheFinalState) {
  // The duplicate literal shows that bypass addresses are deduplicated, and proxy.example
  // contributes only its IPv4 address.
  write_config({"203.0.113.5", "proxy.example", "203.0.113.5"});
  long holders_at_watcher = 0;
  NativeHandle job_at_watcher = 0;
  // Replaces the default hook to capture the hold count and the slot's job at the moment the
  // watcher starts.
  platform.start_watcher = [&](std::uint32_t pid) {
    steps.push_back("watcher " + std::to_string(pid));
    holders_at_watcher = launcher.hold.use_count();
    job_at_watcher = held_job();
  };
  // "bogus" is dropped, and the IPv6 server is passed on in its compressed form.
  ASSERT_TRUE(up({"1.1.1.1", "bogus", "2606:4700:4700:0:0:0:0:1111"}).has_value());
  // The started process is held while its watcher starts, and let go once the bring-up is over.
  EXPECT_EQ(holders_at_watcher, 2);
  // The watcher starts once xray is in its job.
  EXPECT_EQ(job_at_watcher, kFirstJob);
  // Only the launcher's copy remains once tun_up has returned.
  EXPECT_EQ(launcher.hold.use_count(), 1);

  // The netsh add of the IPv6 block runs before the adapter is deleted. The registry policy write
  // is not a process run, so it is not a step.
  EXPECT_THAT(steps,
              ElementsAre("netsh add", "delete adapter wg0", "spawn", "watcher 4242", "routes", "dns"));
  EXPECT_EQ(launcher.state_at_spawn, kPartial);
  EXPECT_EQ(load_state(), (TunState{.adapter_name = "wg0",
                                    .adapter_created = false,
                                    .route_added = true,
                                    .dns_protected = true,
                                    .ipv6_blocked = true,
                                    .xray_pid = kPid,
                                    .bypass_ips = {"203.0.113.5", "198.51.100.7"},
                                    .dns_set = true}));
  EXPECT_EQ(policy(), kDwordOne);
  EXPECT_TRUE(load_ipv6_backup().has_value());

  ASSERT_EQ(launcher.launches.size(), 1u);
  const XrayLaunch& launch = launcher.launches[0];
  EXPECT_EQ(launch.exe_path, kExe);
  EXPECT_EQ(launch.config_path, config.string());
  EXPECT_EQ(launch.location_asset, "C:\\Program Files\\xray");
  EXPECT_EQ(launch.log_file, log_dir / "kolva-xray.log");
  EXPECT_TRUE(std::filesystem::is_directory(log_dir));

  // xray went into a kill-on-close job that the slot now holds.
  EXPECT_EQ(held_job(), kFirstJob);
  // The all-access handle 0x200 is closed right after assignment, while the job 0x700 stays open
  // in the slot.
  EXPECT_THAT(xray.calls(),
              ElementsAre("create_job", "limit_job_to_kill_on_close 0x700", "open_process_all_access 4242",
                          "assign_process_to_job 0x700 0x200", "close 0x200"));

  // The bypass addresses reach the route script; the valid DNS servers, canonical, the DNS script.
  ASSERT_EQ(runner.scripts["routes"].size(), 1u);
  EXPECT_NE(runner.scripts["routes"][0].find("203.0.113.5/32"), std::string::npos);
  EXPECT_NE(runner.scripts["routes"][0].find("198.51.100.7/32"), std::string::npos);
  ASSERT_EQ(runner.scripts["dns"].size(), 1u);
  EXPECT_NE(runner.scripts["dns"][0].find("'1.1.1.1','2606:4700:4700::1111'"), std::string::npos);

  const Strings expected_lines = {
      "[tun_ctrl] DNS protection applied",
      "[tun_ctrl] IPv6 null-route applied",
      "[tun_ctrl] skipping helper-side adapter creation; xray owns the wintun adapter (R-01=A)",
      "[tun_ctrl] xray spawned in SYSTEM context (pid=4242)",
      "[tun_ctrl] xray pid=4242 assigned to Job Object (KILL_ON_JOB_CLOSE)",
      R"([tun_ctrl] bypass hosts=["203.0.113.5", "proxy.example"] resolved to ips=["203.0.113.5", "198.51.100.7"])",
      R"([tun_ctrl] DNS ["1.1.1.1", "2606:4700:4700::1111"] assigned to adapter 'wg0')",
      "[tun_ctrl] tun_up complete: xray owns adapter='wg0', routes installed, dns_protected=true, "
      "dns_set=true, "
      "ipv6=blocked",
  };
  Strings seen;
  for (const auto& message : tunnel_messages())
    if (std::ranges::find(expected_lines, message) != expected_lines.end()) seen.push_back(message);
  EXPECT_EQ(seen, expected_lines);
}

TEST_F(Tunnel, WithoutAUsableDnsServerTheBringUpSkipsTheAdapterDnsAndStillSucceeds) {
  // An empty list and a list with no valid address behave the same way.
  for (const Strings& dns : {Strings{}, Strings{"not-an-address", ""}}) {
    // The fixture is shared across both iterations, so steps and log are cleared each time. The
    // record is simply overwritten.
    steps.clear();
    log.clear();
    ASSERT_TRUE(up(dns).has_value());
    EXPECT_THAT(steps, ElementsAre("netsh add", "delete adapter wg0", "spawn", "watcher 4242", "routes"));
    EXPECT_TRUE(log.contains(LogLevel::warn, kTarget,
                             "[tun_ctrl] no valid DNS servers supplied; skipping adapter DNS assignment"));
    EXPECT_TRUE(log.contains(LogLevel::info, kTarget,
                             "[tun_ctrl] tun_up complete: xray owns adapter='wg0', routes installed, "
                             "dns_protected=true, dns_set=false, ipv6=blocked"));
    ASSERT_TRUE(load_state().has_value());
    EXPECT_FALSE(load_state()->dns_set);
  }
}

TEST_F(Tunnel, FailuresThatOnlyWarnLetTheBringUpSucceed) {
  // The policy key cannot be created, so DNS protection fails with error 5.
  registry.create_error = 5;  // the DNS policy cannot be written
  runner.outcomes["dns"] = printed("ERR:dns-empty\r\n");
  // Without a config file, no bypass hosts are read, which gives a warning.
  std::filesystem::remove(config);

  ASSERT_TRUE(up().has_value());

  const auto warnings = [&] {
    Strings out;
    for (const auto& line : log.lines())
      if (line.level == LogLevel::warn && line.target == kTarget) out.push_back(line.message);
    return out;
  }();
  // Other warnings may appear as well; these three must be among them.
  EXPECT_THAT(warnings, ::testing::IsSupersetOf({
                            ::testing::StartsWith("[tun_ctrl] DNS protection failed (continuing, A2-risk): "),
                            ::testing::StartsWith("[tun_ctrl] could not read xray config for bypass hosts: "),
                            ::testing::StartsWith("[tun_ctrl] set adapter DNS failed (continuing): "),
                        }));
  EXPECT_TRUE(log.contains(LogLevel::info, kTarget,
                           "[tun_ctrl] tun_up complete: xray owns adapter='wg0', routes installed, "
                           "dns_protected=true, dns_set=false, ipv6=blocked"));
  const auto state = load_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->dns_protected);
  EXPECT_TRUE(state->bypass_ips.empty());
  EXPECT_EQ(launcher.state_at_spawn, kPartial);
}

// Each source is refused with a warning, and the bring-up goes on with no bypass addresses.
TEST_F(Tunnel, AConfigurationThatCannotBeReadAsTextIsReadAsNoHosts) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", [](const auto& path) { testing::write_file(path, "{\"outbounds\":\"\xff\"}"); },
       "stream did not contain valid UTF-8"},
      // A client may name a pipe that nobody writes to: the bring-up must not wait on it.
      {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      // A device that never ends would be read until the service runs out of memory.
      {"a device", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World per case gives each case its own folder, fakes and log.
    World t;
    // The path must be free for mkfifo or create_symlink.
    std::filesystem::remove(t.config);
    c.make(t.config);
    ASSERT_TRUE(t.up().has_value());
    EXPECT_TRUE(t.log.contains(LogLevel::warn, kTarget,
                               "[tun_ctrl] could not read xray config for bypass hosts: " + c.reason));
    EXPECT_TRUE(load_state()->bypass_ips.empty());
  }
}

TEST_F(Tunnel, AConfigurationIsReadUpTo16MebibytesAndNotOneByteMore) {
  const struct {
    std::size_t size;
    Strings bypass_ips;
    bool warned;
  } cases[] = {
      {16'777'216, {"203.0.113.9"}, false},
      {16'777'217, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    World t;
    // The proxy is named at the start: a file read whole routes it around the tunnel.
    std::string text = R"({"outbounds":[{"protocol":"vless","settings":{"address":"203.0.113.9"}}]})";
    // Pads with trailing spaces, which leave the JSON valid. The address is given directly under
    // settings rather than in vnext.
    text.resize(c.size, ' ');
    testing::write_file(t.config, text);
    ASSERT_TRUE(t.up().has_value());
    EXPECT_EQ(load_state()->bypass_ips, c.bypass_ips);
    EXPECT_EQ(t.log.contains(LogLevel::warn, kTarget,
                             "[tun_ctrl] could not read xray config for bypass hosts: file too large"),
              c.warned);
  }
}

TEST_F(Tunnel, AFakeAddressBesideARealOneIsUsedWhole) {
  write_config({"198.18.0.9", "203.0.113.5"});
  ASSERT_TRUE(up().has_value());
  EXPECT_EQ(load_state()->bypass_ips, (Strings{"198.18.0.9", "203.0.113.5"}));
}

// What each failing bring-up returns, which steps ran, and what it leaves behind.
TEST_F(Tunnel, EachFailurePathUndoesWhatItMustAndKeepsThePartialRecord) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string gateway;
    std::string error;
    Strings steps;
    bool xray_stopped;
  };
  const std::vector<Case> cases = {
      {"IPv6 block",
       [](World& t) {
         // The IPv6 block cannot start, which fails the bring-up before anything is recorded.
         t.runner.outcomes["netsh add"] = std::unexpected(std::string("Access is denied. (os error 5)"));
       },
       "10.8.0.2/24",
       "tun_up: IPv6 block failed: ipv6_block: netsh spawn failed: Access is denied. (os error 5)",
       {"netsh add"},
       false},
      {"spawn",
       [](World& t) { t.launcher.error = "The system cannot find the file specified. (os error 2)"; },
       "10.8.0.2/24",
       "tun_up: spawn xray 'C:\\Program Files\\xray\\xray.exe': The system cannot find the file specified. "
       "(os "
       "error 2)",
       {"netsh add", "delete adapter wg0", "spawn", "netsh delete"},
       false},
      {"only fake addresses",
       [](World& t) {
         // Both addresses are fake, one literal and one through the resolver, so the bring-up
         // refuses after the spawn and the watcher.
         t.write_config({"198.18.0.5", "proxy.example"});
         t.resolver.hosts["proxy.example"] = {*parse_ip_address("198.19.255.1")};
       },
       "10.8.0.2/24",
       kDnsHijacked,
       {"netsh add", "delete adapter wg0", "spawn", "watcher 4242", "taskkill 4242", "netsh delete"},
       true},
      {"IPv6 gateway",
       [](World&) {},
       "fd00::2/64",
       "tun_up: configure_routes: gateway 'fd00::2/64' not IPv4",
       {"netsh add", "delete adapter wg0", "spawn", "watcher 4242", "taskkill 4242", "netsh delete"},
       true},
      {"routes not verified",
       [](World& t) { t.runner.outcomes["routes"] = printed("ERR:no-adapter\r\n", 4); },
       "10.8.0.2/24",
       "tun_up: configure_routes: routing not verified: ERR:no-adapter",
       {"netsh add", "delete adapter wg0", "spawn", "watcher 4242", "routes", "taskkill 4242",
        "netsh delete"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    c.arrange(t);
    // Whatever ends xray comes after the mark: taskkill, then the closing of its job.
    std::optional<bool> marked_at_kill, marked_at_job_close;
    // Records whether the id was already marked when taskkill ran.
    t.runner.hooks["taskkill 4242"] = [&] { marked_at_kill = t.marked(kPid); };
    // Records whether the id was marked when the first job was closed.
    t.xray.on_close = [&](NativeHandle handle) {
      if (handle == kFirstJob) marked_at_job_close = t.marked(kPid);
    };
    const auto result = t.up({"1.1.1.1"}, c.gateway);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(t.steps, c.steps);
    // The DNS policy is back to its earlier state (no value) and its backup is gone.
    EXPECT_EQ(t.policy(), std::nullopt);
    EXPECT_FALSE(load_dns_backup().has_value());
    // A single step means only the IPv6 block ran.
    if (c.steps.size() == 1) {
      // Nothing recorded: no state, and the null route's backup as the failed block left it.
      EXPECT_FALSE(load_state().has_value());
      EXPECT_TRUE(load_ipv6_backup().has_value());
      continue;
    }
    // Every other path fails after the partial record was saved, and the record stays behind.
    EXPECT_EQ(load_state(), kPartial);
    // Rollback removed the null route's backup.
    EXPECT_FALSE(load_ipv6_backup().has_value());
    // Only cases that started the watcher mark the id.
    EXPECT_EQ(t.marked(kPid), c.xray_stopped);
    if (c.xray_stopped) {
      EXPECT_EQ(marked_at_kill, true);
      EXPECT_EQ(marked_at_job_close, true);
    }
    // Either no xray was started, or it was stopped and its job taken out of the slot and closed.
    EXPECT_EQ(t.held_job(), 0u);
    EXPECT_TRUE(t.xray.open_handles().empty());
  }
}

// Text that a client chose, in its request or in the xray configuration it names, may hold line
// breaks. In a log line it stands escaped, so that the line stays one line of the log file and
// cannot pass for a line of its own; the answer keeps it as the client wrote it.
TEST(ClientText, StaysOnItsLogLineAndIsAnsweredAsWritten) {
  const std::string forged =
      "\n[2026-01-01T00:00:00Z ERROR kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] FORGED";
  // The line feed is shown as a backslash and n.
  const std::string forged_shown =
      "\\n[2026-01-01T00:00:00Z ERROR kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] FORGED";
  const std::string line_separator = "\xE2\x80\xA8";       // U+2028
  const std::string paragraph_separator = "\xE2\x80\xA9";  // U+2029
  const std::string separators = line_separator + paragraph_separator;
  // Each separator is shown as its escaped code point.
  const std::string separators_shown = "\\u{2028}\\u{2029}";
  const std::string exe_forged = "C:\\xray\\xray.exe" + forged;
  const std::string exe_separated = "C:\\xray" + separators + "\\xray.exe";
  const std::string not_found = "The system cannot find the path specified. (os error 3)";
  // Builds the expected lines at these levels under kTarget.
  constexpr testing::LineBuilder warn{LogLevel::warn, kTarget};
  constexpr testing::LineBuilder error{LogLevel::error, kTarget};

  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string gateway;
    std::string exe;
    Strings dns;
    std::optional<std::string> answer;  // the error; nothing when the bring-up succeeds
    testing::CapturedLine line;
  };
  const std::vector<Case> cases = {
      {"a configuration address that forges a line, quoted by the resolver too",
       [&](World& t) {
         // The C++ "\\n" puts a backslash and n into the JSON, which the parser reads as a line
         // feed. The host name therefore equals forged, which is the key of the resolver error
         // below.
         t.write_config(
             {"\\n[2026-01-01T00:00:00Z ERROR kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] "
              "FORGED"});
         // The resolver's message quotes the host as well, and that quote must be escaped too.
         t.resolver.errors[forged] = "no host '" + forged + "' (os error 11001)";
       },
       "10.8.0.2/24",
       kExe,
       {"1.1.1.1"},
       std::nullopt,
       warn("[tun_ctrl] resolve bypass host '" + forged_shown + "' failed: no host '" + forged_shown +
            "' (os error 11001)")},
      {"a configuration address with U+2028 and U+2029",
       [&](World& t) { t.write_config({"proxy" + separators + ".example"}); },
       "10.8.0.2/24",
       kExe,
       {"1.1.1.1"},
       std::nullopt,
       warn("[tun_ctrl] resolve bypass host 'proxy" + separators_shown +
            ".example' failed: No such host is known. (os error 11001)")},
      // The tunnel logs no path; the answer holds it as the client wrote it.
      {"an xray path with a line feed",
       [&](World& t) { t.launcher.error = not_found; },
       "10.8.0.2/24",
       exe_forged,
       {"1.1.1.1"},
       "tun_up: spawn xray '" + exe_forged + "': " + not_found,
       error("[tun_ctrl] xray spawn failed: " + not_found + "; rolling back")},
      {"an xray path with U+2028 and U+2029",
       [&](World& t) { t.launcher.error = not_found; },
       "10.8.0.2/24",
       exe_separated,
       {"1.1.1.1"},
       "tun_up: spawn xray '" + exe_separated + "': " + not_found,
       error("[tun_ctrl] xray spawn failed: " + not_found + "; rolling back")},
      {"a gateway whose prefix forges a line",
       [](World&) {},
       "10.8.0.2/24" + forged,
       kExe,
       {"1.1.1.1"},
       "tun_up: configure_routes: gateway '10.8.0.2/24" + forged + "' bad prefix",
       error("[tun_ctrl] route configuration failed: gateway '10.8.0.2/24" + forged_shown +
             "' bad prefix; rolling back")},
      {"a gateway with U+2028 and U+2029",
       [](World&) {},
       "10.8.0.2" + separators + "/24",
       kExe,
       {"1.1.1.1"},
       "tun_up: configure_routes: gateway '10.8.0.2" + separators + "/24' not IPv4",
       error("[tun_ctrl] route configuration failed: gateway '10.8.0.2" + separators_shown +
             "/24' not IPv4; rolling back")},
      {"a DNS entry that forges a line",
       [](World&) {},
       "10.8.0.2/24",
       kExe,
       {"1.1.1.1" + forged, "1.1.1.1"},
       std::nullopt,
       {LogLevel::warn, "kolva_helper_lib::tun_ctrl",
        "[tun_ctrl] dropping invalid DNS server '1.1.1.1" + forged_shown + "'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    c.arrange(t);
    // Called directly because the executable path changes from case to case.
    const auto result = tun_up(t.platform, "wg0", c.gateway, c.dns, t.config.string(), c.exe);
    if (c.answer) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.answer);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    EXPECT_TRUE(t.log.contains(c.line.level, c.line.target, c.line.message)) << c.line.message;
    // No captured line, from any target, may contain a line feed, a carriage return or either
    // separator.
    for (const testing::CapturedLine& line : t.log.lines())
      for (const std::string& breaker :
           {std::string("\n"), std::string("\r"), line_separator, paragraph_separator})
        EXPECT_EQ(line.message.find(breaker), std::string::npos) << line.message;
  }
}

TEST_F(Tunnel, FailurePathsLogWhatFailedAndWhatRollbackCouldNotRestore) {
  // Routing is not verified, so the bring-up rolls back, and the rollback's netsh delete cannot
  // start.
  runner.outcomes["routes"] = printed("UNVERIFIED best=5 tun=17\r\n");
  runner.outcomes["netsh delete"] = std::unexpected(std::string("gone (os error 2)"));
  set_policy(0);
  // The policy is applied during the bring-up; once routes run, the registry fails, so the
  // rollback cannot put the policy back.
  runner.hooks["routes"] = [this] { registry.create_error = 5; };
  ASSERT_FALSE(up().has_value());
  EXPECT_TRUE(
      log.contains(LogLevel::error, kTarget,
                   "[tun_ctrl] route configuration failed: routing not verified: UNVERIFIED best=5 tun=17; "
                   "rolling back"));
  EXPECT_TRUE(
      log.contains(LogLevel::warn, kTarget,
                   "[tun_ctrl] rollback: restore_ipv6 failed: ipv6_block: netsh spawn failed: gone (os "
                   "error 2)"));
  EXPECT_THAT(
      tunnel_messages(),
      ::testing::Contains(::testing::StartsWith("[tun_ctrl] rollback: restore_smart_resolution failed: ")));
  // The null route is put back before the policy.
  const Strings messages = tunnel_messages();
  const auto ipv6 = std::ranges::find_if(messages, [](const std::string& m) {
    return m.starts_with("[tun_ctrl] rollback: restore_ipv6 failed: ");
  });
  const auto policy = std::ranges::find_if(messages, [](const std::string& m) {
    return m.starts_with("[tun_ctrl] rollback: restore_smart_resolution failed: ");
  });
  // If the IPv6 line were missing its iterator would be end() and the check would fail; the same
  // holds if it came after the policy line.
  EXPECT_LT(ipv6, policy);
}

TEST_F(Tunnel, AFailedIPv6BlockWarnsWhenThePolicyCannotBePutBack) {
  set_policy(0);
  runner.outcomes["netsh add"] = std::unexpected(std::string("Access is denied. (os error 5)"));
  // The policy was applied; from here on its key cannot be opened.
  runner.hooks["netsh add"] = [this] { registry.create_error = 5; };
  ASSERT_FALSE(up().has_value());
  EXPECT_TRUE(
      log.contains(LogLevel::warn, kTarget,
                   "[tun_ctrl] rollback DNS protection failed: dns_protection: open key for restore: " +
                       os_error_text(5)));
}

TEST_F(Tunnel, RecordsThatCannotBeSavedAreWarnedAndTheBringUpGoesOn) {
  // A folder where the record belongs: every write of it fails, the backups beside it do not.
  std::filesystem::create_directories(state_path());
  ASSERT_TRUE(up().has_value());
  const Strings messages = tunnel_messages();
  const std::string cause = "tun_ctrl: write state: " + os_error_text(EISDIR);
  // Returns end() for a missing line.
  const auto at = [&](const std::string& message) { return std::ranges::find(messages, message); };
  // The partial record comes before xray, the final one after the adapter's DNS.
  EXPECT_LT(at("[tun_ctrl] save partial state failed: " + cause),
            at("[tun_ctrl] xray spawned in SYSTEM context (pid=4242)"));
  EXPECT_LT(at("[tun_ctrl] DNS [\"1.1.1.1\"] assigned to adapter 'wg0'"),
            at("[tun_ctrl] save final state failed: " + cause));
  // Needed because the comparison just above also holds when the final-save line is missing.
  EXPECT_NE(at("[tun_ctrl] save final state failed: " + cause), messages.end());
  EXPECT_TRUE(log.contains(LogLevel::warn, kTarget, "[tun_ctrl] save partial state failed: " + cause));
  EXPECT_TRUE(log.contains(LogLevel::warn, kTarget, "[tun_ctrl] save final state failed: " + cause));
}

TEST_F(Tunnel, TheFakeAddressRefusalNamesTheAddressesAndStopsAJobLeftFromAnEarlierBringUp) {
  // A job left from an earlier bring-up sits in the slot at 0x700. The new bring-up cannot create
  // a job of its own.
  store_xray_job(job_slot, *create_xray_job(xray));  // the earlier TunUp's job, 0x700
  xray.create_job_error = "Access is denied. (os error 5)";
  write_config({"127.0.0.1", "0.0.0.0"});
  ASSERT_EQ(up().error(), kDnsHijacked);
  // Length in bytes of the UTF-8 text.
  EXPECT_EQ(kDnsHijacked.size(), 225u);
  EXPECT_TRUE(
      log.contains(LogLevel::error, kTarget,
                   R"([tun_ctrl] server host resolved only to fake/bogon IPs ["127.0.0.1", "0.0.0.0"]; )"
                   "aborting (system DNS hijacked by another VPN)"));
  // The refusal still closes the job left from the earlier bring-up.
  EXPECT_EQ(held_job(), 0u);
  EXPECT_TRUE(xray.open_handles().empty());
}

TEST_F(Tunnel, TheSpawnFailureIsLoggedBeforeTheRollback) {
  launcher.error = "The system cannot find the file specified. (os error 2)";
  ASSERT_FALSE(up().has_value());
  const Strings messages = tunnel_messages();
  EXPECT_THAT(messages, ::testing::Contains("[tun_ctrl] xray spawn failed: The system cannot find the file "
                                            "specified. (os error 2); rolling back"));
  // No "spawned" line is logged for a spawn that failed.
  EXPECT_THAT(messages,
              ::testing::Not(::testing::Contains(::testing::StartsWith("[tun_ctrl] xray spawned"))));
}

// --- starting xray ----------------------------------------------------------------------------

TEST(XrayAssetDirectory, IsTheParentTakenFromThePathText) {
  // A trailing separator or a doubled one is dropped, while ".." is kept. A bare file name gives
  // an empty string. A path that is only a drive, a root or a share root gives nullopt, while a
  // file directly under a share keeps the share's trailing backslash.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"C:\\Program Files\\xray\\xray.exe", "C:\\Program Files\\xray"},
      {"C:/xray/bin/xray.exe", "C:/xray/bin"},
      {"C:\\xray.exe", "C:\\"},
      {"C:\\xray\\..\\bin\\xray.exe", "C:\\xray\\..\\bin"},
      {"C:\\xray\\\\xray.exe", "C:\\xray"},
      {"C:\\xray\\sub\\", "C:\\xray"},
      {"xray.exe", ""},
      {"bin\\xray.exe", "bin"},
      {"C:xray.exe", "C:"},
      {"\\xray.exe", "\\"},
      {"\\\\server\\share\\xray.exe", "\\\\server\\share\\"},
      {"\\\\?\\C:\\xray\\xray.exe", "\\\\?\\C:\\xray"},
      {"\\\\?\\UNC\\server\\share\\x\\xray.exe", "\\\\?\\UNC\\server\\share\\x"},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"\\", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\", std::nullopt},
      {"\\\\?\\C:\\", std::nullopt},
  };
  for (const auto& [path, parent] : cases)
    EXPECT_EQ(xray_asset_directory(path), parent) << path;
}

TEST_F(Tunnel, TheAssetVariableFollowsTheExecutablePath) {
  struct Case {
    std::string exe;
    std::optional<std::string> asset;
    bool warned;
  };
  // "C:\\" has no parent, so the launch has no asset folder and a warning is logged, yet the
  // bring-up still succeeds.
  const std::vector<Case> cases = {
      {"D:\\apps\\xray.exe", "D:\\apps", false},
      {"xray.exe", "", false},
      {"C:\\", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The fixture is reused, so launches and log are cleared per case.
    launcher.launches.clear();
    log.clear();
    ASSERT_TRUE(up({"1.1.1.1"}, "10.8.0.2/24", c.exe).has_value());
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].exe_path, c.exe);
    EXPECT_EQ(launcher.launches[0].location_asset, c.asset) << c.exe;
    EXPECT_EQ(
        log.contains(LogLevel::warn, kTarget,
                     "[tun_ctrl] could not derive asset dir from xray_exe_path for XRAY_LOCATION_ASSET"),
        c.warned)
        << c.exe;
  }
}

// Natively the fall-back's Windows path is a plain file name: a test that may open it works in its
// own folder, and goes back afterwards.
class InFolder {
 public:
  // Switches to dir and switches back when destroyed. Copying is removed, so the restore happens
  // only once.
  explicit InFolder(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(saved_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path saved_;
};

TEST(XrayLog, LivesInTheLogDirectoryAndIsRotatedAtThreeMebibytes) {
  testing::TempAppData temp;
  const auto dir = temp.root() / "a" / "logs";
  const auto file = dir / "kolva-xray.log";
  const XrayLog first = prepare_xray_log(dir);
  EXPECT_EQ(first.file, file);
  EXPECT_NE(first.handle, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // 0x300000 bytes is 3 MiB. One byte short of that, the file is left as it is.
  testing::write_file(file, std::string(0x300000 - 1, 'x'));
  prepare_xray_log(dir);
  EXPECT_EQ(std::filesystem::file_size(file), 0x300000u - 1);
  // Exactly 0x300000 bytes triggers rotation: the full file becomes ".1" and a new empty file
  // takes its place.
  testing::write_file(file, std::string(0x300000, 'x'));
  const XrayLog rotated = prepare_xray_log(dir);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir / "kolva-xray.log.1"), 0x300000u);
  ASSERT_NE(rotated.handle, nullptr);
  // The handle writes into the new file.
  rotated.handle->append("Xray started\n");
  EXPECT_EQ(testing::read_file(file), "Xray started\n");
}

TEST(XrayLog, FallsBackToTheFixedFileWhenTheDirectoryCannotBeMade) {
  testing::TempAppData temp;
  const InFolder here(temp.root());
  // A regular file where a folder is needed stops the log folder from being created.
  testing::write_file(temp.root() / "blocker", "a file, not a folder");
  EXPECT_EQ(prepare_xray_log(temp.root() / "blocker" / "logs").file,
            std::filesystem::path("C:\\Windows\\Temp\\kolva-xray-helper.log"));
  // Without a base folder, the log folder is built under the fixed Windows temp folder.
  EXPECT_EQ(log_directory_under(std::nullopt) / "kolva-xray.log",
            std::filesystem::path("C:\\Windows\\Temp") / "kolva-vpn" / "logs" / "kolva-xray.log");
}

TEST(XrayLog, GoesToTheFixedFileWithAWarningWhenTheWayToItIsALink) {
  namespace fs = std::filesystem;
  testing::TempAppData temp;
  const InFolder here(temp.root());
  const fs::path elsewhere = temp.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(temp.root() / "file-link" / "kolva-vpn" / "logs");
  fs::create_directories(temp.root() / "logs-link" / "kolva-vpn");
  fs::create_directories(temp.root() / "vpn-link");
  // Each base puts a link at a different depth: the vpn folder, the logs folder or the log file
  // itself.
  fs::create_directory_symlink(elsewhere, temp.root() / "vpn-link" / "kolva-vpn");
  fs::create_directory_symlink(elsewhere, temp.root() / "logs-link" / "kolva-vpn" / "logs");
  fs::create_symlink(elsewhere / "victim.log",
                     temp.root() / "file-link" / "kolva-vpn" / "logs" / "kolva-xray.log");
  const std::string fallback = "C:\\Windows\\Temp\\kolva-xray-helper.log";
  const struct {
    const char* base;
    fs::path link;
  } cases[] = {
      {"vpn-link", temp.root() / "vpn-link" / "kolva-vpn"},
      {"logs-link", temp.root() / "logs-link" / "kolva-vpn" / "logs"},
      {"file-link", temp.root() / "file-link" / "kolva-vpn" / "logs" / "kolva-xray.log"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so each case must log exactly one warning.
    testing::LogCapture log;
    EXPECT_EQ(prepare_xray_log(log_directory_under((temp.root() / c.base).string())).file, fs::path(fallback))
        << c.base;
    EXPECT_THAT(log.lines(), ElementsAre(testing::CapturedLine{
                                 LogLevel::warn, std::string(kTarget),
                                 "[tun_ctrl] " + c.link.string() +
                                     " is a junction or symbolic link: xray logs to " + fallback}))
        << c.base;
  }
  // The link target stays empty, so nothing was created or written through any of the links.
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is made through a link";
}

TEST(XrayLog, IsWrittenOnlyIntoFoldersAndFilesOfTrustedOwners) {
  namespace fs = std::filesystem;
  testing::TempAppData temp;
  const InFolder here(temp.root());
  const fs::path logs = temp.root() / "ProgramData" / "kolva-vpn" / "logs";
  const fs::path vpn = logs.parent_path();
  const fs::path in_folder = logs / "kolva-xray.log";
  const fs::path fallback = "C:\\Windows\\Temp\\kolva-xray-helper.log";
  const std::string other = "S-1-5-21-1000-2000-3000-1002";
  // The common part of every refusal for an owner the code does not accept.
  const std::string not_ours =
      " is owned by " + other + ", not by SYSTEM, Administrators or this service's account";
  // A DACL that lets users write the folder. The code replaces it and keeps the log in the folder.
  const std::vector<AllowedAccess> open_to_users = {{"S-1-5-18", 0x1f01ff}, {"S-1-5-32-545", 0x116}};
  const struct {
    const char* name;
    testing::FakeLogPlatform::Folder vpn;
    std::optional<std::string> file_owner;
    std::optional<std::string> fallback_owner;
    fs::path file;
    std::vector<std::pair<LogLevel, std::string>> lines;
  } cases[] = {
      {"all trusted", {.owner = "S-1-5-18"}, "S-1-5-32-544", std::nullopt, in_folder, {}},
      {"a folder open to users",
       {.owner = "S-1-5-18", .dacl = open_to_users},
       std::nullopt,
       std::nullopt,
       in_folder,
       {{LogLevel::info,
         "[tun_ctrl] " + vpn.string() +
             " let other accounts change it: now only SYSTEM and Administrators may change it, "
             "and users may read it"}}},
      {"a folder of a user",
       {.owner = other},
       std::nullopt,
       std::nullopt,
       fallback,
       {{LogLevel::warn, "[tun_ctrl] " + vpn.string() + not_ours + ": xray logs to " + fallback.string()}}},
      {"a log of a user",
       {.owner = "S-1-5-18"},
       other,
       std::nullopt,
       fallback,
       {{LogLevel::warn,
         "[tun_ctrl] " + in_folder.string() + not_ours + ": xray logs to " + fallback.string()}}},
      {"a log and a fall-back of a user",
       {.owner = "S-1-5-18"},
       other,
       other,
       "",
       {{LogLevel::warn,
         "[tun_ctrl] " + in_folder.string() + not_ours + ": xray logs to " + fallback.string()},
        {LogLevel::warn, "[tun_ctrl] " + fallback.string() + not_ours + ": xray runs without a log file"}}},
  };
  for (const auto& c : cases) {
    // Each case starts without the folder tree and without the fall-back file.
    fs::remove_all(temp.root() / "ProgramData");
    fs::remove(fallback);
    fs::create_directories(vpn);
    testing::FakeLogPlatform platform;
    // The fake answers owners and DACLs for these paths only.
    platform.folders[vpn] = c.vpn;
    platform.files[in_folder].owner = c.file_owner;
    platform.files[fallback].owner = c.fallback_owner;
    testing::LogCapture log;

    const XrayLog xray_log = prepare_xray_log(logs, platform);

    EXPECT_EQ(xray_log.file, c.file) << c.name;
    // The handle is null exactly when no file was chosen, as when both the log and the fall-back
    // are refused.
    EXPECT_EQ(xray_log.handle == nullptr, c.file.empty()) << c.name;
    std::vector<std::pair<LogLevel, std::string>> lines;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.target, kTarget) << c.name;
      lines.emplace_back(line.level, line.message);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// The fall-back is rotated like the log in the folder: xray's output must not grow it without end
// because the log in the folder is refused at every TunUp.
TEST(XrayLog, TheFallBackIsRotatedWhenTheLogInTheFolderIsRefused) {
  namespace fs = std::filesystem;
  testing::TempAppData temp;
  const InFolder here(temp.root());
  const fs::path logs = temp.root() / "ProgramData" / "kolva-vpn" / "logs";
  const fs::path in_folder = logs / "kolva-xray.log";
  const fs::path fallback = "C:\\Windows\\Temp\\kolva-xray-helper.log";
  // A file outside the log folder, which the second case hard-links into it.
  const fs::path victim = temp.root() / "victim.dat";
  const struct {
    const char* name;
    std::function<void(testing::FakeLogPlatform&)> refuse;
    std::string why;
  } cases[] = {
      {"a log of a user",
       [&](auto& platform) {
         testing::write_file(in_folder, "someone else's\n");
         platform.files[in_folder].owner = "S-1-5-21-1000-2000-3000-1002";
       },
       " is owned by S-1-5-21-1000-2000-3000-1002, not by SYSTEM, Administrators or this service's account"},
      {"a second name of another file",
       [&](auto&) {
         testing::write_file(victim, "SYSTEM's\n");
         // The log file gets a second name, so it is refused and the file behind it is never
         // opened for writing.
         fs::create_hard_link(victim, in_folder);
       },
       " has 2 names (hard links)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp.root() / "ProgramData");
    fs::remove(victim);
    fs::create_directories(logs);
    // Fills the fall-back to exactly the rotation size, so choosing it rotates it.
    std::ofstream(fallback, std::ios::binary | std::ios::trunc) << std::string(0x300000, 'x');
    testing::FakeLogPlatform platform;
    c.refuse(platform);
    testing::LogCapture log;

    const XrayLog xray_log = prepare_xray_log(logs, platform);

    EXPECT_EQ(xray_log.file, fallback) << c.name;
    ASSERT_NE(xray_log.handle, nullptr) << c.name;
    EXPECT_THAT(log.lines(), ElementsAre(testing::CapturedLine{LogLevel::warn, std::string(kTarget),
                                                               "[tun_ctrl] " + in_folder.string() + c.why +
                                                                   ": xray logs to " + fallback.string()}))
        << c.name;
    // The full earlier content moved to the rotated name.
    EXPECT_EQ(fs::file_size(rotated_log_path(fallback)), 0x300000u) << c.name;
    xray_log.handle->append("Xray started\n");
    EXPECT_EQ(testing::read_file(fallback), "Xray started\n") << c.name;
    // The refused file in the folder gets none of the output.
    EXPECT_NE(testing::read_file(in_folder), "Xray started\n") << c.name;
  }
  // Writing the fall-back did not touch the hard-linked file.
  EXPECT_EQ(testing::read_file(victim), "SYSTEM's\n");
}

TEST_F(Tunnel, XrayRunsUnredirectedWhenItsLogBelongsToSomeoneElse) {
  // chown to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // Natively the fall-back is a file name in the current folder: one of someone else's is there,
  // and the log folder cannot be made.
  const InFolder here(appdata.root());
  // A file named ProgramData blocks the log folder, which forces the fall-back.
  testing::write_file(appdata.root() / "ProgramData", "a file, not a folder");
  std::ofstream("C:\\Windows\\Temp\\kolva-xray-helper.log") << "someone else's\n";
  // Hands the fall-back to user 65534, which the code reports as owner S-1-22-1-65534.
  ASSERT_EQ(::chown("C:\\Windows\\Temp\\kolva-xray-helper.log", 65534, 65534), 0);

  ASSERT_TRUE(up({"1.1.1.1"}).has_value());

  ASSERT_EQ(launcher.launches.size(), 1u);
  // With both the log and the fall-back refused, the launch gets no log handle and an empty path.
  EXPECT_EQ(launcher.launches[0].log, nullptr);
  EXPECT_EQ(launcher.launches[0].log_file, std::filesystem::path());
  EXPECT_TRUE(
      log.contains(LogLevel::warn, kTarget,
                   "[tun_ctrl] C:\\Windows\\Temp\\kolva-xray-helper.log is owned by S-1-22-1-65534, not by "
                   "SYSTEM, Administrators or this service's account: xray runs without a log file"));
  // The refused file is left as it was.
  EXPECT_EQ(testing::read_file("C:\\Windows\\Temp\\kolva-xray-helper.log"), "someone else's\n");
}

// --- the tear-down ----------------------------------------------------------------------------

TEST(TearDownScripts, AreTheFixedTexts) {
  EXPECT_EQ(dns_reset_script("wg-b"),
            "$ErrorActionPreference='Continue'\n"
            "$ifn='wg-b'\n"
            "if(Get-NetAdapter -Name $ifn -ErrorAction SilentlyContinue){\n"
            "  Set-DnsClientServerAddress -InterfaceAlias $ifn -ResetServerAddresses -ErrorAction "
            "SilentlyContinue\n"
            "}\n");
  EXPECT_EQ(
      bypass_route_removal_script({"203.0.113.5", "198.51.100.7"}),
      "$ErrorActionPreference='Continue'\n"
      "Remove-NetRoute -DestinationPrefix '203.0.113.5/32' -Confirm:$false -ErrorAction SilentlyContinue\n"
      "Remove-NetRoute -DestinationPrefix '198.51.100.7/32' -Confirm:$false -ErrorAction SilentlyContinue\n");
}

TEST(TearDown, WithoutAUsableRecordDoesNothingAndLeavesTheFileAsItIs) {
  // No file, truncated JSON, an empty object and empty text are each treated as no record.
  for (const std::optional<std::string>& content :
       {std::optional<std::string>(), std::optional<std::string>("{\"adapter_name\": "),
        std::optional<std::string>("{}"), std::optional<std::string>("")}) {
    SCOPED_TRACE(content ? "\"" + *content + "\"" : "no file");
    World t;
    if (content) testing::write_file(state_path(), *content);
    // A job sits in the slot to show that a tear-down without a record leaves it alone.
    store_xray_job(t.job_slot, *create_xray_job(t.xray));
    t.log.clear();
    EXPECT_TRUE(tun_down(t.platform, "wg0").has_value());
    EXPECT_TRUE(t.steps.empty());
    EXPECT_EQ(t.held_job(), kFirstJob);
    EXPECT_THAT(t.log.lines(),
                ElementsAre(testing::CapturedLine{LogLevel::debug, std::string(kTarget),
                                                  "[tun_ctrl] tun_down: no state file; no-op"}));
    // read_file gives nullopt when there is no file, so the no-file case is compared as well.
    EXPECT_EQ(testing::read_file(state_path()), content);
  }
}

TEST_F(Tunnel, TearDownOfAFullRecordUndoesEveryPartInOrder) {
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  ASSERT_TRUE(block_ipv6(runner).has_value());
  // The record names "wg-a", while tun_down is given "wg-b" below; the DNS reset and adapter
  // deletion follow the argument.
  const TunState record{.adapter_name = "wg-a",
                        .adapter_created = false,
                        .route_added = true,
                        .dns_protected = true,
                        .ipv6_blocked = true,
                        .xray_pid = kPid,
                        .bypass_ips = {"203.0.113.5", "198.51.100.7"},
                        .dns_set = true};
  ASSERT_TRUE(save_state(record).has_value());
  store_xray_job(job_slot, *create_xray_job(xray));
  steps.clear();
  log.clear();
  // The id is marked before the job is closed: closing it ends xray, whose watcher, waking, must
  // find the mark or it reports the end to the client. When taskkill runs, the job is closed and
  // only the checked process is held.
  std::optional<bool> marked_at_job_close;
  xray.on_close = [&](NativeHandle handle) {
    if (handle == kFirstJob) marked_at_job_close = marked(kPid);
  };
  bool marked_before_kill = false;
  // Starts at {0}, so a hook that never runs leaves a value that fails the check.
  std::set<NativeHandle> handles_at_kill = {0};
  runner.hooks["taskkill 4242"] = [&] {
    marked_before_kill = marked(kPid);
    handles_at_kill = xray.open_handles();
  };
  // A nonzero exit from taskkill is logged at debug level and the tear-down goes on.
  runner.outcomes["taskkill 4242"] = printed("", 128);

  EXPECT_TRUE(tun_down(platform, "wg-b").has_value());

  EXPECT_THAT(steps, ElementsAre("taskkill 4242", "dns reset", "delete adapter wg-b", "route removal",
                                 "netsh delete"));
  EXPECT_EQ(marked_at_job_close, true);
  EXPECT_TRUE(marked_before_kill);
  // At taskkill the job was already closed, and only the checked process, 0x300, was still open.
  EXPECT_EQ(handles_at_kill, std::set<NativeHandle>{0x300});
  EXPECT_EQ(held_job(), 0u);
  EXPECT_THAT(runner.scripts["dns reset"], ElementsAre(dns_reset_script("wg-b")));
  EXPECT_THAT(runner.scripts["route removal"],
              ElementsAre(bypass_route_removal_script({"203.0.113.5", "198.51.100.7"})));
  // The policy had no value before, so restoring it removes the value, and the backups are gone.
  EXPECT_EQ(policy(), std::nullopt);
  EXPECT_FALSE(load_dns_backup().has_value());
  EXPECT_FALSE(load_ipv6_backup().has_value());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_THAT(
      tunnel_messages(),
      ElementsAre("[tun_ctrl] tun_down starting: adapter='wg-b' state=" + debug_form(record),
                  "[tun_ctrl] tun_down: taskkill pid=4242 exit=Some(128) (may already be gone)",
                  "[tun_ctrl] tun_down: adapter DNS reset attempted", "[tun_ctrl] tun_down: IPv6 restored",
                  "[tun_ctrl] tun_down: DNS protection restored", "[tun_ctrl] tun_down complete"));
}

TEST_F(Tunnel, TaskkillOutcomesAreLoggedAtTheirLevels) {
  // Exit 0 is logged at info. Any other code is logged at debug as a signed number, so 0xC0000005
  // appears as -1073741819. A taskkill that cannot start is logged as a warning.
  const std::vector<std::tuple<Outcome, LogLevel, std::string>> cases = {
      {printed("SUCCESS\r\n", 0), LogLevel::info,
       "[tun_ctrl] tun_down: xray pid=4242 terminated via taskkill"},
      {printed("", 128), LogLevel::debug,
       "[tun_ctrl] tun_down: taskkill pid=4242 exit=Some(128) (may already be gone)"},
      {printed("", 0xC0000005), LogLevel::debug,
       "[tun_ctrl] tun_down: taskkill pid=4242 exit=Some(-1073741819) (may already be gone)"},
      {std::unexpected(std::string("The system cannot find the file specified. (os error 2)")),
       LogLevel::warn,
       "[tun_ctrl] tun_down: taskkill pid=4242 failed: The system cannot find the file specified. (os error "
       "2)"},
  };
  for (const auto& [outcome, level, line] : cases) {
    // Saved each time because every tear-down deletes the record.
    ASSERT_TRUE(save_state(TunState{.adapter_name = "wg0", .xray_pid = kPid}).has_value());
    log.clear();
    runner.outcomes["taskkill 4242"] = outcome;
    EXPECT_TRUE(tun_down(platform, "wg0").has_value());
    EXPECT_TRUE(log.contains(level, kTarget, line)) << line;
  }
}

// After a restart or a reboot the recorded id may name another program's process; and once the
// job is closed, our xray is ending and its id may soon be free.
TEST_F(Tunnel, TearDownKillsOnlyTheXrayThatTheRecordWasWrittenForWhileHoldingIt) {
  using Process = FakeXrayPlatform::Process;
  using Found = std::expected<std::optional<Process>, std::string>;
  struct Case {
    const char* name;
    std::function<Found(SystemFileTime written)> found;
    bool killed;
    testing::CapturedLine line;
  };
  constexpr testing::LineBuilder info{LogLevel::info, kTarget};
  constexpr testing::LineBuilder debug{LogLevel::debug, kTarget};
  constexpr testing::LineBuilder warn{LogLevel::warn, kTarget};
  // A process that is still running and was created at the given time.
  const auto running = [](SystemFileTime created) { return Found(Process{.created = created}); };
  // A process created at or before the record's write time is killed; one created even one unit
  // later is not. Processes that have ended, are missing, or cannot be checked are not killed
  // either.
  const std::vector<Case> cases = {
      {"created before the record", [&](SystemFileTime w) { return running(w - 10'000'000); }, true,
       info("[tun_ctrl] tun_down: xray pid=4242 terminated via taskkill")},
      {"created at the moment of the write", [&](SystemFileTime w) { return running(w); }, true,
       info("[tun_ctrl] tun_down: xray pid=4242 terminated via taskkill")},
      {"created after the record", [&](SystemFileTime w) { return running(w + 1); }, false,
       debug("[tun_ctrl] tun_down: pid 4242 started after the state was written; not ours, skipping kill")},
      {"ours, but ended already (the closed job ended it)",
       [](SystemFileTime w) { return Found(Process{.created = w - 1, .ended = true}); }, false,
       debug("[tun_ctrl] tun_down: pid 4242 no longer exists; skipping kill")},
      {"no such process", [](SystemFileTime) { return Found(std::nullopt); }, false,
       debug("[tun_ctrl] tun_down: pid 4242 no longer exists; skipping kill")},
      {"cannot be opened",
       [](SystemFileTime) { return Found(std::unexpected("Access is denied. (os error 5)")); }, false,
       warn(
           "[tun_ctrl] tun_down: pid 4242 cannot be checked: Access is denied. (os error 5); skipping kill")},
      {"its creation time cannot be read",
       [](SystemFileTime) {
         return Found(Process{.created = std::unexpected("Access is denied. (os error 5)")});
       },
       false,
       warn(
           "[tun_ctrl] tun_down: pid 4242 cannot be checked: Access is denied. (os error 5); skipping kill")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    ASSERT_TRUE(
        save_state(
            TunState{.adapter_name = "wg0", .xray_pid = kPid, .bypass_ips = {"203.0.113.5"}, .dns_set = true})
            .has_value());
    // The comparison is against the state file's last write time.
    const auto written = file_last_write_time(state_path());
    ASSERT_TRUE(written.has_value());
    // Set before the tear-down, for it to find when it checks the id.
    t.xray.processes[kPid] = c.found(*written);
    store_xray_job(t.job_slot, *create_xray_job(t.xray));
    t.log.clear();
    // The handle of the checked process, 0x300, must be open for as long as taskkill runs.
    t.xray.on_close = [&](NativeHandle handle) {
      if (handle == 0x300) t.steps.push_back("let go of the checked process");
    };
    std::set<NativeHandle> handles_at_kill;
    t.runner.hooks["taskkill 4242"] = [&] { handles_at_kill = t.xray.open_handles(); };

    EXPECT_TRUE(tun_down(t.platform, "wg0").has_value());

    Strings steps = {"dns reset", "delete adapter wg0", "route removal"};
    if (c.killed) {
      // The checked handle is released only after taskkill.
      steps.insert(steps.begin(), {"taskkill 4242", "let go of the checked process"});
      EXPECT_EQ(handles_at_kill, std::set<NativeHandle>{0x300});
    } else if (c.found(*written).value_or(std::nullopt)) {
      steps.insert(steps.begin(), "let go of the checked process");
    }
    EXPECT_EQ(t.steps, steps);
    EXPECT_TRUE(t.xray.open_handles().empty());
    EXPECT_TRUE(t.log.contains(c.line.level, kTarget, c.line.message));
    // Everything else is torn down as usual: the job closed, the id marked, the record gone.
    EXPECT_EQ(t.held_job(), 0u);
    // The id is marked even when the kill is skipped.
    EXPECT_TRUE(t.marked(kPid));
    EXPECT_FALSE(std::filesystem::exists(state_path()));
    EXPECT_EQ(t.tunnel_messages().back(), "[tun_ctrl] tun_down complete");
  }
}

TEST_F(Tunnel, TearDownOfAPartialRecordClosesTheJobLeftInTheSlotWithoutMarkingIt) {
  // A failed bring-up's record; the slot still holds the job of an earlier, successful one.
  ASSERT_TRUE(save_state(kPartial).has_value());
  store_xray_job(job_slot, *create_xray_job(xray));
  // 99 stands for an id marked earlier, which must stay the only mark.
  mark_expected_exit(exits, 99);
  EXPECT_TRUE(tun_down(platform, "wg0").has_value());
  // The record has no pid and no routes or DNS, so only the adapter is deleted.
  EXPECT_THAT(steps, ElementsAre("delete adapter wg0"));
  EXPECT_EQ(held_job(), 0u);
  EXPECT_TRUE(xray.open_handles().empty());
  // Nothing new is marked, so the watcher of the xray that ended with its job reports the end.
  exits.with_lock(
      [](std::unordered_set<std::uint32_t>& ids) { EXPECT_EQ(ids, std::unordered_set<std::uint32_t>{99}); });
  EXPECT_TRUE(
      log.contains(LogLevel::debug, kTarget, "[tun_ctrl] tun_down: no xray_pid in state; skipping kill"));
  // Both restores ran and found nothing to do.
  EXPECT_TRUE(log.contains(LogLevel::info, kTarget, "[tun_ctrl] tun_down: IPv6 restored"));
  EXPECT_TRUE(log.contains(LogLevel::info, kTarget, "[tun_ctrl] tun_down: DNS protection restored"));
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(Tunnel, TearDownLeavesAloneWhatTheRecordSaysWasNotChanged) {
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  ASSERT_TRUE(block_ipv6(runner).has_value());
  // The record has no protections, routes or DNS set, so those parts are skipped.
  ASSERT_TRUE(save_state(TunState{.adapter_name = "wg0", .xray_pid = kPid}).has_value());
  steps.clear();
  EXPECT_TRUE(tun_down(platform, "wg0").has_value());
  EXPECT_THAT(steps, ElementsAre("taskkill 4242", "delete adapter wg0"));
  // The policy, DNS backup and IPv6 backup all stay as the earlier calls left them.
  EXPECT_EQ(policy(), kDwordOne);
  EXPECT_TRUE(load_dns_backup().has_value());
  EXPECT_TRUE(load_ipv6_backup().has_value());
  EXPECT_FALSE(log.contains(LogLevel::info, kTarget, "[tun_ctrl] tun_down: adapter DNS reset attempted"));
}

TEST_F(Tunnel, TearDownWhoseEveryStepFailsStillCompletes) {
  set_policy(0);
  ASSERT_TRUE(apply_dns_protection(registry).has_value());
  ASSERT_TRUE(block_ipv6(runner).has_value());
  ASSERT_TRUE(save_state(TunState{.adapter_name = "wg0",
                                  .dns_protected = true,
                                  .ipv6_blocked = true,
                                  .xray_pid = kPid,
                                  .bypass_ips = {"203.0.113.5"},
                                  .dns_set = true})
                  .has_value());
  steps.clear();
  const Outcome cannot_start = std::unexpected(std::string("Access is denied. (os error 5)"));
  // Every process run in the tear-down fails to start, and the registry fails as well.
  for (const char* kind : {"taskkill 4242", "dns reset", "route removal", "netsh delete"})
    runner.outcomes[kind] = cannot_start;
  registry.create_error = 5;

  EXPECT_TRUE(tun_down(platform, "wg0").has_value());
  // Each step is still attempted after the one before it failed.
  EXPECT_THAT(steps, ElementsAre("taskkill 4242", "dns reset", "delete adapter wg0", "route removal",
                                 "netsh delete"));
  const Strings messages = tunnel_messages();
  EXPECT_THAT(messages,
              ::testing::Contains(
                  "[tun_ctrl] tun_down: restore_ipv6 failed: ipv6_block: netsh spawn failed: Access is "
                  "denied. (os error 5)"));
  EXPECT_THAT(messages, ::testing::Contains(
                            ::testing::StartsWith("[tun_ctrl] tun_down: restore_smart_resolution failed: ")));
  // The tear-down ends with its usual line and deletes the record.
  EXPECT_EQ(messages.back(), "[tun_ctrl] tun_down complete");
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(Tunnel, TearDownPassesOnlyAddressesFromTheRecordToPowerShell) {
  ASSERT_TRUE(save_state(TunState{.adapter_name = "wg0",
                                  .bypass_ips = {"203.0.113.5", "1.2.3.4'; Remove-Item C:\\ -Recurse; '"}})
                  .has_value());
  EXPECT_TRUE(tun_down(platform, "wg0").has_value());
  EXPECT_THAT(runner.scripts["route removal"], ElementsAre(bypass_route_removal_script({"203.0.113.5"})));
  EXPECT_TRUE(
      log.contains(LogLevel::warn, kTarget,
                   "[tun_ctrl] tun_down: bypass entry \"1.2.3.4'; Remove-Item C:\\\\ -Recurse; '\" is not an "
                   "IPv4 address; its route is left alone"));
}

TEST_F(Tunnel, BringUpThenTearDownLeavesNothingBehind) {
  ASSERT_TRUE(up().has_value());
  steps.clear();
  EXPECT_TRUE(tun_down(platform, "wg0").has_value());
  // A full bring-up is undone by the complete five-step tear-down.
  EXPECT_THAT(steps, ElementsAre("taskkill 4242", "dns reset", "delete adapter wg0", "route removal",
                                 "netsh delete"));
  EXPECT_TRUE(marked(kPid));
  EXPECT_EQ(held_job(), 0u);
  EXPECT_TRUE(xray.open_handles().empty());
  EXPECT_EQ(policy(), std::nullopt);
  EXPECT_FALSE(load_state().has_value());
  EXPECT_FALSE(load_dns_backup().has_value());
  EXPECT_FALSE(load_ipv6_backup().has_value());
}

}  // namespace
}  // namespace kolva
