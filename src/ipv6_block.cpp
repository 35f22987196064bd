/*
 * Blocks all IPv6 traffic by adding a ::/0 route on interface 1 through netsh, and later undoes
 * it. block_ipv6 first writes a backup saying the route was added, then adds the route.
 * restore_ipv6 reads that backup, deletes the route only if the backup says it was added, and
 * removes the backup file. A netsh exit other than 0 is only logged; the sole error these
 * functions return from netsh is a failure to start it.
 */
#include "ipv6_block.hpp"

#include "file_io.hpp"
#include "logger.hpp"
#include "tun_state.hpp"
#include "utf8_text.hpp"

namespace kolva {
namespace {

constexpr const char* kTarget = "kolva_helper_lib::ipv6_block";
constexpr const char* kNetshTarget = "kolva_helper_lib::ipv6_block::windows_impl";
constexpr const char* kSpawnFailed = "ipv6_block: netsh spawn failed: ";

const std::vector<std::string> kAddArguments = {"interface", "ipv6",        "add",      "route",
                                                "::/0",      "interface=1", "metric=1", "store=active"};
const std::vector<std::string> kDeleteArguments = {"interface", "ipv6",        "delete",      "route",
                                                   "::/0",      "interface=1", "store=active"};

// Standard output then standard error, decoded leniently and lower-cased, for matching and logging.
std::string classification_text(const ProcessOutput& output) {
  // Both streams are joined with no separator and lower-cased, so "Already Exists" and "already
  // exists" both match.
  return to_lower_full(utf8_lossy(output.standard_output) + utf8_lossy(output.standard_error));
}

}  // namespace

std::expected<void, std::string> add_null_route(ProcessRunner& runner) {
  auto output = runner.run("netsh", kAddArguments);
  // Only a failure to start netsh is returned as an error; the exit status never is.
  if (!output) return std::unexpected(kSpawnFailed + output.error());
  if (output->exit_code == 0) {
    log_info(kNetshTarget, "[ipv6_block] null-route ::/0 added via loopback");
    return {};
  }
  std::string text = classification_text(*output);
  if (text.find("already exists") != std::string::npos) {
    log_info(kNetshTarget, "[ipv6_block] null-route ::/0 already present (idempotent)");
    return {};
  }
  // Any other failure is logged with its output, and the call still reports success.
  log_warn(kNetshTarget, "[ipv6_block] netsh add route returned {}: {}", exit_status_text(output->exit_code),
           text);
  return {};
}

std::expected<void, std::string> remove_null_route(ProcessRunner& runner) {
  auto output = runner.run("netsh", kDeleteArguments);
  if (!output) return std::unexpected(kSpawnFailed + output.error());
  if (output->exit_code == 0) {
    log_info(kNetshTarget, "[ipv6_block] null-route ::/0 removed");
    return {};
  }
  std::string text = classification_text(*output);
  // Deleting a route that is absent counts as done.
  if (text.find("not found") != std::string::npos) {
    log_info(kNetshTarget, "[ipv6_block] null-route ::/0 was not present (already removed)");
    return {};
  }
  log_warn(kNetshTarget, "[ipv6_block] netsh delete route returned {}: {}",
           exit_status_text(output->exit_code), text);
  return {};
}

std::expected<void, std::string> block_ipv6(ProcessRunner& runner) {
  // The backup comes first: whatever happens to the route, the next restore removes it.
  if (auto saved = save_ipv6_backup(Ipv6Backup{.route_added = true}); !saved) return saved;
  return add_null_route(runner);
}

std::expected<void, std::string> restore_ipv6(ProcessRunner& runner) {
  auto backup = load_ipv6_backup();
  // With no backup there is nothing to undo, so a second restore in a row does nothing.
  if (!backup) {
    log_debug(kTarget, "[ipv6_block] no backup file; restore is a no-op");
    return {};
  }
  if (!backup->route_added) {
    log_debug(kTarget, "[ipv6_block] backup says route_added=false; no route to remove");
    remove_file(ipv6_backup_path());
    return {};
  }
  auto removed = remove_null_route(runner);
  // The backup is deleted even when netsh could not start, so that error is returned only once.
  remove_file(ipv6_backup_path());
  return removed;
}

#ifdef _WIN32
// Windows-only forms that run netsh through the system process runner.
std::expected<void, std::string> block_ipv6() {
  return block_ipv6(system_process_runner());
}
std::expected<void, std::string> restore_ipv6() {
  return restore_ipv6(system_process_runner());
}
#endif

}  // namespace kolva
