/*
 * Brings the tunnel up and tears it down, using the on-disk state record as the link between the
 * two. tun_up applies the DNS policy and the IPv6 null route, then saves a partial record. It then
 * starts xray with its log and asset directory, binds it to a job and starts its watcher. Next it
 * resolves the proxy hosts from the config, routes around them, sets the adapter's DNS and saves
 * the final record; a failure after the IPv6 step runs rollback, and also kills xray once it is
 * running. tun_down reads the record and undoes each recorded step, killing xray only after
 * open_recorded_xray has confirmed its identity, and deletes the record last. The record's last
 * write time is the reference for that identity check, so saving the final record after the spawn
 * is part of the contract.
 */
#include "tunnel/tun_ctrl.hpp"

#include <algorithm>
#include <bit>

#include "base/debug_form.hpp"
#include "base/file_io.hpp"
#include "base/ip_address.hpp"
#include "base/log.hpp"
#include "base/log_files.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "base/utf8_text.hpp"
#include "tunnel/dns_protection.hpp"
#include "tunnel/ipv6_block.hpp"
#include "tunnel/powershell_template.hpp"
#include "tunnel/tun_state.hpp"
#include "tunnel/windows_path.hpp"

namespace kolva {
namespace {

constexpr const char* kTarget = TUN_CTRL_WINDOWS_LOG_TARGET;

// Every text that the bring-up and the tear-down log or return.
namespace text {
constexpr char dns_protection_applied[] = "[tun_ctrl] DNS protection applied";
constexpr char dns_protection_failed[] = "[tun_ctrl] DNS protection failed (continuing, A2-risk): {}";
constexpr char ipv6_blocked[] = "[tun_ctrl] IPv6 null-route applied";
constexpr char ipv6_block_failed[] = "[tun_ctrl] IPv6 block failed: {}";
constexpr char rollback_dns_failed[] = "[tun_ctrl] rollback DNS protection failed: {}";
constexpr char ipv6_block_error[] = "tun_up: IPv6 block failed: {}";
constexpr char no_adapter_creation[] =
    "[tun_ctrl] skipping helper-side adapter creation; xray owns the wintun adapter (R-01=A)";
constexpr char save_partial_failed[] = "[tun_ctrl] save partial state failed: {}";
constexpr char no_asset_dir[] =
    "[tun_ctrl] could not derive asset dir from xray_exe_path for XRAY_LOCATION_ASSET";
constexpr char spawn_failed[] = "[tun_ctrl] xray spawn failed: {}; rolling back";
constexpr char spawn_error[] = "tun_up: spawn xray '{}': {}";
// {} what the log's upkeep found: "<path> is a junction or symbolic link", "<path> is owned by ...".
constexpr char xray_log_refused[] = "[tun_ctrl] {}: xray logs to {}";
constexpr char xray_log_fallback_refused[] = "[tun_ctrl] {}: xray runs without a log file";
constexpr char xray_log_folder_protected[] =
    "[tun_ctrl] {} let other accounts change it: now only SYSTEM and Administrators may change it, and users "
    "may read it";
constexpr char spawned[] = "[tun_ctrl] xray spawned in SYSTEM context (pid={})";
constexpr char config_unreadable[] = "[tun_ctrl] could not read xray config for bypass hosts: {}";
// Used as the error of read_config_text, which tun_up then logs through config_unreadable.
constexpr char config_not_utf8[] = "stream did not contain valid UTF-8";
constexpr char bypass_resolved[] = "[tun_ctrl] bypass hosts={} resolved to ips={}";
constexpr char only_fake_ips[] =
    "[tun_ctrl] server host resolved only to fake/bogon IPs {}; aborting (system DNS hijacked by another "
    "VPN)";
// Returned to the caller as it is, not logged, when every resolved proxy address is a bogon.
constexpr char dns_hijacked[] =
    "dns_hijacked: системный DNS перехвачен другим VPN (fake-IP). Полностью закройте сторонний VPN, "
    "выполните 'ipconfig /flushdns' и подключитесь снова.";
constexpr char routes_failed[] = "[tun_ctrl] route configuration failed: {}; rolling back";
constexpr char routes_error[] = "tun_up: configure_routes: {}";
constexpr char no_dns_servers[] = "[tun_ctrl] no valid DNS servers supplied; skipping adapter DNS assignment";
constexpr char dns_assigned[] = "[tun_ctrl] DNS {} assigned to adapter '{}'";
constexpr char dns_not_set[] = "[tun_ctrl] set adapter DNS failed (continuing): {}";
constexpr char save_final_failed[] = "[tun_ctrl] save final state failed: {}";
constexpr char up_complete[] =
    "[tun_ctrl] tun_up complete: xray owns adapter='{}', routes installed, dns_protected={}, dns_set={}, "
    "ipv6=blocked";

constexpr char rollback_ipv6_failed[] = "[tun_ctrl] rollback: restore_ipv6 failed: {}";
constexpr char rollback_policy_failed[] = "[tun_ctrl] rollback: restore_smart_resolution failed: {}";

constexpr char down_no_state[] = "[tun_ctrl] tun_down: no state file; no-op";
constexpr char down_starting[] = "[tun_ctrl] tun_down starting: adapter='{}' state={}";
constexpr char taskkill_failed[] = "[tun_ctrl] tun_down: taskkill pid={} failed: {}";
constexpr char taskkill_done[] = "[tun_ctrl] tun_down: xray pid={} terminated via taskkill";
// The exit code reaches this text through a bit_cast to a signed type, so a code with the top bit
// set prints as a negative number.
constexpr char taskkill_exit[] = "[tun_ctrl] tun_down: taskkill pid={} exit=Some({}) (may already be gone)";
constexpr char pid_gone[] = "[tun_ctrl] tun_down: pid {} no longer exists; skipping kill";
constexpr char pid_not_ours[] =
    "[tun_ctrl] tun_down: pid {} started after the state was written; not ours, skipping kill";
constexpr char pid_unchecked[] = "[tun_ctrl] tun_down: pid {} cannot be checked: {}; skipping kill";
constexpr char no_pid[] = "[tun_ctrl] tun_down: no xray_pid in state; skipping kill";
constexpr char dns_reset[] = "[tun_ctrl] tun_down: adapter DNS reset attempted";
constexpr char bypass_entry_skipped[] =
    "[tun_ctrl] tun_down: bypass entry {} is not an IPv4 address; its route is left alone";
constexpr char down_ipv6_failed[] = "[tun_ctrl] tun_down: restore_ipv6 failed: {}";
constexpr char down_ipv6_restored[] = "[tun_ctrl] tun_down: IPv6 restored";
constexpr char down_policy_failed[] = "[tun_ctrl] tun_down: restore_smart_resolution failed: {}";
constexpr char down_policy_restored[] = "[tun_ctrl] tun_down: DNS protection restored";
constexpr char down_complete[] = "[tun_ctrl] tun_down complete";

// {0} the adapter name.
constexpr std::string_view dns_reset_script =
    "$ErrorActionPreference='Continue'\n"
    "$ifn='{0}'\n"
    "if(Get-NetAdapter -Name $ifn -ErrorAction SilentlyContinue){\n"
    "  Set-DnsClientServerAddress -InterfaceAlias $ifn -ResetServerAddresses -ErrorAction SilentlyContinue\n"
    "}\n";
// Written once at the top of the joined script; route_removal_line is then appended once for each
// address.
constexpr char route_removal_head[] = "$ErrorActionPreference='Continue'\n";
// {0} a bypass address.
constexpr std::string_view route_removal_line =
    "Remove-NetRoute -DestinationPrefix '{0}/32' -Confirm:$false -ErrorAction SilentlyContinue\n";
}  // namespace text

// Reads at most kXrayConfigLimit bytes, so a larger file fails like an unreadable one. Text that
// is not valid UTF-8 also becomes an error; otherwise the bytes are moved out as the config text.
std::expected<std::string, std::string> read_config_text(const std::string& path) {
  auto bytes = read_file_bytes(path_from_utf8(path), kXrayConfigLimit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(text::config_not_utf8));
  return std::move(*bytes);
}

// The recorded xray, held open, when `pid` still names the process that the state record was
// written for and that process has not ended; nothing otherwise, with the reason logged. The
// bring-up holds its xray until the final record is on disk, so that process was created before
// the record's last write; after a restart or a reboot has freed the id, a process that holds it
// now was created later and belongs to someone else. What cannot be told is not killed either: an
// xray of ours that ran in a job has ended with it already. While the handle is held the id cannot
// pass to another process, so a taskkill run meanwhile reaches only the process checked here.
XrayHandle open_recorded_xray(XrayPlatform& xray, std::uint32_t pid) {
  const auto opened = xray.open_process_for_check(pid);
  // Failing to open is kept apart from a process that is not there: the first gives an error text,
  // the second an empty value.
  if (!opened) {
    log_warn(kTarget, text::pid_unchecked, pid, opened.error());
    return {};
  }
  if (!*opened) {
    log_debug(kTarget, text::pid_gone, pid);
    return {};
  }
  // Wrapped together with the platform from here on, so the value returned at the end carries the
  // still-open process to the caller.
  XrayHandle process(**opened, {&xray});
  const auto created = xray.process_creation_time(process.get());
  if (!created) {
    log_warn(kTarget, text::pid_unchecked, pid, created.error());
    return {};
  }
  // Our xray was spawned before the final record was saved, so a process of ours was created no
  // later than this write time.
  const auto written = file_last_write_time(state_path());
  if (!written) {
    log_warn(kTarget, text::pid_unchecked, pid, written.error());
    return {};
  }
  // Only a strictly later creation is refused: a process created at the same instant as the last
  // write is still taken as ours.
  if (*created > *written) {
    log_debug(kTarget, text::pid_not_ours, pid);
    return {};
  }
  // Most often the job closed just before has ended it: there is nothing left for taskkill.
  if (xray.process_has_ended(process.get())) {
    log_debug(kTarget, text::pid_gone, pid);
    return {};
  }
  return process;
}

}  // namespace

std::optional<std::string> xray_asset_directory(std::string_view exe_path) {
  return windows_path_parent(exe_path);
}

// choose_log_file picks between log_dir and the fall-back path, and open_chosen_log opens and
// rotates the chosen file at kLogRotateSize. Each finding then becomes one log line: info for a
// folder that was protected, a warning for a refusal.
XrayLog prepare_xray_log(const std::filesystem::path& log_dir, LogPlatform& platform) {
  const std::filesystem::path fallback = path_from_utf8(kXrayLogFallback);
  OpenedLog log = open_chosen_log(choose_log_file(log_dir, kXrayLogName, fallback, platform), fallback,
                                  kLogRotateSize, platform);
  for (const LogFinding& finding : log.findings) {
    switch (finding.kind) {
      case LogFinding::Kind::folder_protected:
        log_info(kTarget, text::xray_log_folder_protected, finding.what);
        break;
      case LogFinding::Kind::folder_refused:
      case LogFinding::Kind::file_refused:
        log_warn(kTarget, text::xray_log_refused, finding.what, path_to_utf8(fallback));
        break;
      case LogFinding::Kind::fallback_refused:
        log_warn(kTarget, text::xray_log_fallback_refused, finding.what);
        break;
    }
  }
  // Without a handle the path is dropped too, so both fields are empty together and the launch
  // redirects nothing.
  if (!log.handle) return {};
  return XrayLog{.file = std::move(log.file), .handle = std::move(log.handle)};
}

// Undoes tun_up's steps in reverse order, IPv6 before the DNS policy; the second restore runs even
// when the first fails.
void rollback(TunnelPlatform& platform) {
  if (auto restored = restore_ipv6(platform.runner); !restored)
    log_warn(kTarget, text::rollback_ipv6_failed, restored.error());
  if (auto restored = restore_smart_resolution(platform.registry); !restored)
    log_warn(kTarget, text::rollback_policy_failed, restored.error());
}

std::expected<void, std::string> tun_up(TunnelPlatform& platform, const std::string& adapter_name,
                                        const std::string& gateway, const std::vector<std::string>& dns,
                                        const std::string& xray_config_path,
                                        const std::string& xray_exe_path) {
  // A failed DNS protection does not stop the bring-up; it is only warned.
  if (auto applied = apply_dns_protection(platform.registry); applied)
    log_info(kTarget, text::dns_protection_applied);
  else
    log_warn(kTarget, text::dns_protection_failed, applied.error());
  // Set whatever the outcome: a failed apply may have changed part of the policy.
  const bool dns_protected = true;

  // An IPv6 failure ends the bring-up. No record or process exists yet, so only the DNS policy is
  // put back, directly rather than through rollback.
  if (auto blocked = block_ipv6(platform.runner); !blocked) {
    log_warn(kTarget, text::ipv6_block_failed, blocked.error());
    if (auto restored = restore_smart_resolution(platform.registry); !restored)
      log_warn(kTarget, text::rollback_dns_failed, restored.error());
    return std::unexpected(fmt::format(text::ipv6_block_error, blocked.error()));
  }
  log_info(kTarget, text::ipv6_blocked);
  log_info(kTarget, text::no_adapter_creation);

  // From here on a failure leaves this record, so that a later TunDown finds the two restores to run.
  const TunState partial{.adapter_name = adapter_name,
                         .adapter_created = false,
                         .route_added = false,
                         .dns_protected = dns_protected,
                         .ipv6_blocked = true,
                         .xray_pid = std::nullopt,
                         .bypass_ips = {},
                         .dns_set = false};
  // A failed save is only warned and the bring-up goes on.
  if (auto saved = save_state(partial); !saved) log_warn(kTarget, text::save_partial_failed, saved.error());

  // Any adapter already under this name is deleted before xray starts, since xray creates the
  // adapter itself.
  platform.delete_adapter(adapter_name);

  // The directory is looked up again for each bring-up, and prepare_xray_log uses its default,
  // system log platform.
  XrayLog log = prepare_xray_log(platform.xray_log_directory());
  const XrayLaunch launch{.exe_path = xray_exe_path,
                          .config_path = xray_config_path,
                          .location_asset = xray_asset_directory(xray_exe_path),
                          .log_file = std::move(log.file),
                          .log = std::move(log.handle)};
  // Only warned: xray then starts with the service's own XRAY_LOCATION_ASSET left as it is.
  if (!launch.location_asset) log_warn(kTarget, text::no_asset_dir);

  auto started = platform.launcher.spawn(launch);
  // A failed spawn needs no kill. rollback undoes IPv6 and the DNS policy, and the partial record
  // stays on disk for a later tear-down.
  if (!started) {
    log_error(kTarget, text::spawn_failed, started.error());
    rollback(platform);
    return std::unexpected(fmt::format(text::spawn_error, xray_exe_path, started.error()));
  }
  const std::uint32_t pid = started->pid;
  log_info(kTarget, text::spawned, pid);

  // The job is bound before the watcher starts. tun_down closes this job before its identity
  // check, which, as open_recorded_xray notes, has most often ended xray already.
  bind_xray_to_job(platform.xray, platform.job_slot, pid);
  // `started` holds the process until the bring-up returns: an xray that ends at once is still
  // there for its watcher to open, and its end reaches the client.
  platform.start_watcher(pid);

  // An unreadable or non-UTF-8 config leaves hosts empty; it is only warned.
  std::vector<std::string> hosts;
  if (auto config = read_config_text(xray_config_path); config)
    hosts = extract_bypass_hosts(*config);
  else
    log_warn(kTarget, text::config_unreadable, config.error());

  const std::vector<std::string> bypass_ips = resolve_bypass_ips(platform.resolver, hosts);
  log_info(kTarget, text::bypass_resolved, debug_list(hosts), debug_list(bypass_ips));

  // The emptiness test matters because all_of over an empty list is true: without it, a config
  // with no resolved addresses would abort. If even one address is not a bogon, the bring-up
  // continues.
  if (!bypass_ips.empty() &&
      std::ranges::all_of(bypass_ips, [](const std::string& ip) { return is_bogon(ip); })) {
    log_error(kTarget, text::only_fake_ips, debug_list(bypass_ips));
    // xray is killed before rollback here, because it is already running; the route failure below
    // uses the same order.
    kill_xray(platform.runner, platform.expected_exits, platform.job_slot, pid);
    rollback(platform);
    return std::unexpected(std::string(text::dns_hijacked));
  }

  if (auto routed = configure_routes(platform.runner, adapter_name, gateway, bypass_ips); !routed) {
    // The error quotes the request's gateway; the answer below keeps it as the client wrote it.
    log_error(kTarget, text::routes_failed, escape_control_characters(routed.error()));
    kill_xray(platform.runner, platform.expected_exits, platform.job_slot, pid);
    rollback(platform);
    return std::unexpected(fmt::format(text::routes_error, routed.error()));
  }

  // Entries that fail validate_dns_server are dropped silently. Only when none is left is the
  // adapter DNS skipped, and then with a warning.
  std::vector<std::string> servers;
  for (const std::string& entry : dns)
    if (auto server = validate_dns_server(entry)) servers.push_back(std::move(*server));
  bool dns_set = false;
  if (servers.empty()) {
    log_warn(kTarget, text::no_dns_servers);
  } else if (auto set = set_adapter_dns(platform.runner, adapter_name, servers); set) {
    log_info(kTarget, text::dns_assigned, debug_list(servers), adapter_name);
    dns_set = true;
  } else {
    log_warn(kTarget, text::dns_not_set, set.error());
  }

  // Overwrites the partial record. With xray_pid and bypass_ips recorded, tear-down can end xray
  // and remove the bypass routes, and the write time of this save is what open_recorded_xray
  // compares xray's creation time against.
  const TunState final_state{.adapter_name = adapter_name,
                             .adapter_created = false,
                             .route_added = true,
                             .dns_protected = dns_protected,
                             .ipv6_blocked = true,
                             .xray_pid = pid,
                             .bypass_ips = bypass_ips,
                             .dns_set = dns_set};
  // If this save fails, the last record on disk is the partial one, which has no xray_pid, so a
  // tear-down would log no_pid and skip the kill.
  if (auto saved = save_state(final_state); !saved) log_warn(kTarget, text::save_final_failed, saved.error());

  log_info(kTarget, text::up_complete, adapter_name, dns_protected, dns_set);
  return {};
}

// The adapter name goes between the single quotes of $ifn. The script's own braces are copied as
// they are, because only {digit} is a placeholder.
std::string dns_reset_script(std::string_view adapter_name) {
  return fill_powershell_template(text::dns_reset_script, {adapter_name});
}

std::string bypass_route_removal_script(const std::vector<std::string>& bypass_ips) {
  std::string script = text::route_removal_head;
  for (const std::string& ip : bypass_ips)
    script += fill_powershell_template(text::route_removal_line, {ip});
  return script;
}

// The adapter_name argument, not the recorded name, drives the DNS reset and the adapter deletion.
// The record supplies only the flags, the pid and the bypass list.
std::expected<void, std::string> tun_down(TunnelPlatform& platform, const std::string& adapter_name) {
  const std::optional<TunState> state = load_state();
  // Without a record there is nothing to undo, and that counts as success.
  if (!state) {
    log_debug(kTarget, text::down_no_state);
    return {};
  }
  log_info(kTarget, text::down_starting, adapter_name, debug_form(*state));

  // The mark comes before anything that can end the process, so its watcher raises no event.
  if (state->xray_pid) mark_expected_exit(platform.expected_exits, *state->xray_pid);
  // The job is closed before the identity check, so an xray that ran in it has most often ended
  // already and open_recorded_xray finds it gone.
  if (auto job = take_xray_job(platform.job_slot)) job->close();
  if (const auto pid = state->xray_pid) {
    // Let go only once taskkill has returned.
    if (const XrayHandle process = open_recorded_xray(platform.xray, *pid)) {
      // /F forces the end. A nonzero exit is only debug-logged, because the process may end on its
      // own between the check and this call.
      auto killed = platform.runner.run("taskkill", {"/F", "/PID", std::to_string(*pid)});
      if (!killed)
        log_warn(kTarget, text::taskkill_failed, *pid, killed.error());
      else if (killed->exit_code == 0)
        log_info(kTarget, text::taskkill_done, *pid);
      else
        log_debug(kTarget, text::taskkill_exit, *pid, std::bit_cast<std::int32_t>(killed->exit_code));
    }
  } else {
    log_debug(kTarget, text::no_pid);
  }

  // The reset runs only when tun_up recorded a successful assignment, and the script's outcome is
  // ignored.
  if (state->dns_set) {
    (void)run_powershell(platform.runner, dns_reset_script(adapter_name));
    log_info(kTarget, text::dns_reset);
  }

  // Deleted by name whatever the record says; adapter_created is not consulted.
  platform.delete_adapter(adapter_name);

  // The entries go into a script that runs as SYSTEM: only address texts may reach it, whatever
  // else the file on disk holds.
  std::vector<std::string> bypass_ips;
  for (const std::string& entry : state->bypass_ips) {
    if (parse_ipv4(entry))
      bypass_ips.push_back(entry);
    else
      log_warn(kTarget, text::bypass_entry_skipped, debug_quote(entry));
  }
  // No script runs when nothing is left, and the script's result is ignored.
  if (!bypass_ips.empty()) (void)run_powershell(platform.runner, bypass_route_removal_script(bypass_ips));

  // Same order as rollback, IPv6 before the DNS policy, but each restore runs only if the record
  // marks it.
  if (state->ipv6_blocked) {
    if (auto restored = restore_ipv6(platform.runner); restored)
      log_info(kTarget, text::down_ipv6_restored);
    else
      log_warn(kTarget, text::down_ipv6_failed, restored.error());
  }
  if (state->dns_protected) {
    if (auto restored = restore_smart_resolution(platform.registry); restored)
      log_info(kTarget, text::down_policy_restored);
    else
      log_warn(kTarget, text::down_policy_failed, restored.error());
  }

  // Removed last, after every best-effort step, so even a tear-down with failures leaves no record
  // and a repeated call becomes a no-op.
  remove_file(state_path());
  log_info(kTarget, text::down_complete);
  return {};
}

}  // namespace kolva
