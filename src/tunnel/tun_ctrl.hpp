// The tunnel's bring-up (TunUp) and tear-down (TunDown). TunUp changes the machine step by step:
// DNS policy, IPv6 null route, a partial record, the xray process with its job object and
// watcher, the routes around the proxy servers, the adapter's DNS servers and the final record.
// TunDown undoes what the record says, best effort, and always succeeds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_files.hpp"
#include "base/process_runner.hpp"
#include "base/registry.hpp"
#include "tunnel/tun_routes.hpp"
#include "tunnel/xray_supervision.hpp"

namespace kolva {

inline constexpr std::string_view kXrayLogName = "kolva-xray.log";
// The xray log when the log directory cannot be created.
inline constexpr std::string_view kXrayLogFallback = "C:\\Windows\\Temp\\kolva-xray-helper.log";
inline constexpr std::string_view kXrayAssetVariable = "XRAY_LOCATION_ASSET";
// The largest xray configuration that TunUp reads for the proxy hosts; a larger one counts as
// unreadable, so that a client cannot make the service read without end or run out of memory.
inline constexpr std::uint64_t kXrayConfigLimit = 16 * 1024 * 1024;

// How xray is started: "<exe_path>" -c "<config_path>", the service's environment with
// XRAY_LOCATION_ASSET set to `location_asset` (left as the service has it when nothing), standard
// output and error appended to the opened `log`, which is `log_file` (not redirected when there
// is no log).
struct XrayLaunch {
  std::string exe_path;
  std::string config_path;
  std::optional<std::string> location_asset;
  std::filesystem::path log_file;
  std::shared_ptr<AppendFile> log;
};

struct SpawnedXray {
  std::uint32_t pid = 0;
  // Keeps the process known to the system until dropped, so that the watcher started right after
  // the start can still open an xray that ended at once and report its end.
  std::shared_ptr<void> hold;
};

class XrayLauncher {
 public:
  virtual ~XrayLauncher() = default;
  // Starts the process without waiting for it: its id, or the system's error text.
  virtual std::expected<SpawnedXray, std::string> spawn(const XrayLaunch& launch) = 0;
};

#ifdef _WIN32
XrayLauncher& system_xray_launcher();
#endif

// The directory part of `exe_path`, from the text alone: "" for a bare file name, nothing when the
// path names only a root or a drive ("C:\", "C:", "\\server\share").
std::optional<std::string> xray_asset_directory(std::string_view exe_path);

// The xray log, opened: in `log_dir` (created with its parents and checked as the service log's
// folder is), or the fall-back file when the folder cannot be created or is refused (with a
// warning then); rotated once it has reached 3 MiB. A fall-back file that belongs to someone else
// is not opened: xray then runs with its output not redirected.
struct XrayLog {
  std::filesystem::path file;          // empty when there is no log
  std::shared_ptr<AppendFile> handle;  // nullptr then
};
XrayLog prepare_xray_log(const std::filesystem::path& log_dir, LogPlatform& platform = system_log_platform());

// Everything TunUp and TunDown reach outside their own logic.
struct TunnelPlatform {
  Registry& registry;
  ProcessRunner& runner;  // netsh, PowerShell, taskkill
  HostResolver& resolver;
  XrayLauncher& launcher;
  XrayPlatform& xray;
  XrayJobSlot& job_slot;
  ExpectedExits& expected_exits;
  // delete_adapter_by_name
  std::function<void(std::string_view adapter_name)> delete_adapter;
  // start_watcher for a freshly started xray
  std::function<void(std::uint32_t pid)> start_watcher;
  // The xray log directory; found anew for each TunUp.
  std::function<std::filesystem::path()> xray_log_directory;
};

// Puts back the IPv6 route and the DNS policy after a failed TunUp; failures are only warned.
void rollback(TunnelPlatform& platform);

std::expected<void, std::string> tun_up(TunnelPlatform& platform, const std::string& adapter_name,
                                        const std::string& gateway, const std::vector<std::string>& dns,
                                        const std::string& xray_config_path,
                                        const std::string& xray_exe_path);

// The PowerShell texts of the tear-down.
std::string dns_reset_script(std::string_view adapter_name);
std::string bypass_route_removal_script(const std::vector<std::string>& bypass_ips);

// Always succeeds; every failure is only logged. The recorded xray is ended by taskkill only while
// its id still names a process that was created before the record was last written and has not
// ended; that process is held open until taskkill has returned, so the id cannot pass to another.
std::expected<void, std::string> tun_down(TunnelPlatform& platform, const std::string& adapter_name);

}  // namespace kolva
