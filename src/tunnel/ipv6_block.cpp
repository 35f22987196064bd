/*
 * Blocks IPv6 by adding a ::/0 route on interface 1 through netsh, and removes that route again.
 * block_ipv6 saves a backup saying the route was added before it runs netsh; restore_ipv6 reads
 * that backup, removes the route when the backup says so, and deletes any backup it finds. A netsh
 * refusal other than "already exists" or "not found" is logged as a warning but still returned as
 * success. Only a netsh that cannot be started, or a backup that cannot be saved, is an error.
 */
#include "tunnel/ipv6_block.hpp"

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8_text.hpp"
#include "tunnel/tun_state.hpp"

namespace kolva {
namespace {

constexpr const char* kTarget = IPV6_BLOCK_LOG_TARGET;
constexpr const char* kNetshTarget = IPV6_BLOCK_WINDOWS_LOG_TARGET;

// Every text that the null-route step logs or returns (the backup writer's are with the records).
namespace text {
constexpr char spawn_failed[] = "ipv6_block: netsh spawn failed: ";
constexpr char added[] = "[ipv6_block] null-route ::/0 added via loopback";
constexpr char already_present[] = "[ipv6_block] null-route ::/0 already present (idempotent)";
constexpr char add_returned[] = "[ipv6_block] netsh add route returned {}: {}";
constexpr char removed[] = "[ipv6_block] null-route ::/0 removed";
constexpr char not_present[] = "[ipv6_block] null-route ::/0 was not present (already removed)";
constexpr char delete_returned[] = "[ipv6_block] netsh delete route returned {}: {}";
constexpr char no_backup[] = "[ipv6_block] no backup file; restore is a no-op";
constexpr char backup_says_false[] = "[ipv6_block] backup says route_added=false; no route to remove";
}  // namespace text

// With store=active the route is not written to the persistent store, so a reboot drops it;
// metric=1 gives it a metric of 1.
const std::vector<std::string> kAddArguments = {"interface", "ipv6",        "add",      "route",
                                                "::/0",      "interface=1", "metric=1", "store=active"};
// The delete names the same prefix, interface and store as the add, so that netsh finds the route
// the add created.
const std::vector<std::string> kDeleteArguments = {"interface", "ipv6",        "delete",      "route",
                                                   "::/0",      "interface=1", "store=active"};

// Standard output then standard error, decoded leniently and lower-cased, for matching and logging.
std::string classification_text(const ProcessOutput& output) {
  // Lower-casing lets the searches below ignore case: "Already Exists" also matches "already
  // exists".
  return to_lower_full(utf8_lossy(output.standard_output) + utf8_lossy(output.standard_error));
}

}  // namespace

std::expected<void, std::string> add_null_route(ProcessRunner& runner) {
  auto output = runner.run("netsh", kAddArguments);
  if (!output) return std::unexpected(text::spawn_failed + output.error());
  if (output->exit_code == 0) {
    log_info(kNetshTarget, text::added);
    return {};
  }
  const std::string classified = classification_text(*output);
  // A route that is already there counts as success, so running block_ipv6 twice is harmless.
  if (classified.find("already exists") != std::string::npos) {
    log_info(kNetshTarget, text::already_present);
    return {};
  }
  // Any other refusal is only logged, and the result is still success, so the caller's step goes
  // on.
  log_warn(kNetshTarget, text::add_returned, exit_status_text(output->exit_code), classified);
  return {};
}

std::expected<void, std::string> remove_null_route(ProcessRunner& runner) {
  auto output = runner.run("netsh", kDeleteArguments);
  if (!output) return std::unexpected(text::spawn_failed + output.error());
  if (output->exit_code == 0) {
    log_info(kNetshTarget, text::removed);
    return {};
  }
  const std::string classified = classification_text(*output);
  // A route that is already gone counts as removed.
  if (classified.find("not found") != std::string::npos) {
    log_info(kNetshTarget, text::not_present);
    return {};
  }
  log_warn(kNetshTarget, text::delete_returned, exit_status_text(output->exit_code), classified);
  return {};
}

std::expected<void, std::string> block_ipv6(ProcessRunner& runner) {
  // The backup comes first: whatever happens to the route, the next restore removes it.
  if (auto saved = save_ipv6_backup(Ipv6Backup{.route_added = true}); !saved) return saved;
  return add_null_route(runner);
}

std::expected<void, std::string> restore_ipv6(ProcessRunner& runner) {
  auto backup = load_ipv6_backup();
  if (!backup) {
    log_debug(kTarget, text::no_backup);
    return {};
  }
  // A backup that records no added route is deleted without running netsh.
  if (!backup->route_added) {
    log_debug(kTarget, text::backup_says_false);
    remove_file(ipv6_backup_path());
    return {};
  }
  auto removed = remove_null_route(runner);
  // The backup is deleted even when netsh could not be started, so a later restore does not try
  // again.
  remove_file(ipv6_backup_path());
  return removed;
}

}  // namespace kolva
