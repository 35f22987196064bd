// The tunnel's records on disk: what TunUp changed ("tun_state.json"), the DNS policy value it
// replaced ("dns_backup.json") and whether it added the IPv6 null route ("ipv6_backup.json").
// They let TunDown undo exactly that, after a service restart or a reboot as well.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolva {

struct TunState {
  std::string adapter_name;
  bool adapter_created = false;
  bool route_added = false;
  bool dns_protected = false;
  bool ipv6_blocked = false;
  std::optional<std::uint32_t> xray_pid;
  std::vector<std::string> bypass_ips;
  bool dns_set = false;
  bool operator==(const TunState&) const = default;
};

struct DnsBackup {
  std::optional<std::uint32_t> previous_value;
  bool operator==(const DnsBackup&) const = default;
};

struct Ipv6Backup {
  bool route_added = false;
  bool operator==(const Ipv6Backup&) const = default;
};

// "APPDATA" (when set and valid Unicode), else the system temporary directory, joined with
// "kolva-vpn". Found anew at every call; never created here.
std::filesystem::path state_directory();
std::filesystem::path state_path();
std::filesystem::path dns_backup_path();
std::filesystem::path ipv6_backup_path();

// The file texts: pretty JSON, two-space indent, no line break after the closing brace. An error
// is the serialiser's message (a text that is not valid UTF-8).
std::expected<std::string, std::string> tun_state_text(const TunState& state);
std::expected<std::string, std::string> dns_backup_text(const DnsBackup& backup);
std::expected<std::string, std::string> ipv6_backup_text(const Ipv6Backup& backup);

// The readers: nothing when the text is not accepted (every caller treats that like a missing file).
std::optional<TunState> parse_tun_state(std::string_view text);
std::optional<DnsBackup> parse_dns_backup(std::string_view text);
std::optional<Ipv6Backup> parse_ipv6_backup(std::string_view text);

// The writers create the state directory and replace the file as one step. Errors:
// "tun_ctrl: create_dir_all: {}", "tun_ctrl: serialize state: {}", "tun_ctrl: write state: {}",
// and the same with "dns_protection: " / "ipv6_block: " and "backup" for the backups.
std::expected<void, std::string> save_state(const TunState& state);
std::expected<void, std::string> save_dns_backup(const DnsBackup& backup);
std::expected<void, std::string> save_ipv6_backup(const Ipv6Backup& backup);

// Nothing when the file is missing, unreadable, not valid UTF-8 or not accepted. They log nothing
// and never touch the file.
std::optional<TunState> load_state();
std::optional<DnsBackup> load_dns_backup();
std::optional<Ipv6Backup> load_ipv6_backup();

// The one-line form of the record in the log: TunState { adapter_name: "wg0", ..., dns_set: false }.
std::string debug_form(const TunState& state);

}  // namespace kolva
