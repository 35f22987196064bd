#include "tunnel/dns_protection.hpp"

#include "base/debug_form.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/os_error.hpp"
#include "tunnel/tun_state.hpp"

namespace kolva {
namespace {

constexpr const char* kTarget = DNS_PROTECTION_LOG_TARGET;
constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr const char* kPolicyValue = "DisableSmartNameResolution";
constexpr std::uint32_t kPolicyOn = 1;

// Every text that the DNS policy step logs or returns (the backup writer's are with the records).
namespace text {
constexpr char open_create_key[] = "dns_protection: open/create registry key: ";
constexpr char set_value[] = "dns_protection: set DisableSmartNameResolution: ";
constexpr char open_key_for_restore[] = "dns_protection: open key for restore: ";
constexpr char restore_value[] = "dns_protection: restore value: ";
constexpr char applied[] =
    "[dns_protection] DisableSmartNameResolution set to 1 (previous: {}) \u2014 A2-risk: may require reboot "
    "on some Windows builds";
constexpr char no_backup[] = "[dns_protection] no backup file; restore is a no-op";
constexpr char restored[] = "[dns_protection] DisableSmartNameResolution restored to {}";
constexpr char deleted[] = "[dns_protection] DisableSmartNameResolution deleted (restored to absent)";
constexpr char restore_failed[] = "[dns_protection] restore registry failed: {}";
}  // namespace text

// The value in force, when it is a four-byte number; anything else, a failure included, is absent.
std::optional<std::uint32_t> read_policy_value(Registry& registry) {
  auto key = registry.open_local_machine_key(kPolicyKey, registry_access::kKeyRead);
  if (!key) return std::nullopt;
  auto value = (*key)->query_value(kPolicyValue);
  if (!value || value->data.size() != 4) return std::nullopt;
  const auto& b = value->data;
  if (value->type == registry_type::kDword)
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  if (value->type == registry_type::kDwordBigEndian)
    return static_cast<std::uint32_t>(b[3]) | static_cast<std::uint32_t>(b[2]) << 8 |
           static_cast<std::uint32_t>(b[1]) << 16 | static_cast<std::uint32_t>(b[0]) << 24;
  return std::nullopt;
}

// The registry part of the restore; its error is the message that the restore returns.
std::expected<void, std::string> restore_registry(Registry& registry, const DnsBackup& backup) {
  if (backup.previous_value) {
    auto key = registry.create_local_machine_key(kPolicyKey, registry_access::kKeyWrite);
    if (!key) return std::unexpected(text::open_key_for_restore + os_error_text(key.error()));
    if (auto set = (*key)->set_dword(kPolicyValue, *backup.previous_value); !set)
      return std::unexpected(text::restore_value + os_error_text(set.error()));
    log_info(kTarget, text::restored, *backup.previous_value);
    return {};
  }
  auto key = registry.open_local_machine_key(kPolicyKey, registry_access::kKeyWrite);
  if (!key) return {};
  // A value that is gone already is as good as deleted.
  (void)(*key)->delete_value(kPolicyValue);
  log_info(kTarget, text::deleted);
  return {};
}

}  // namespace

std::expected<void, std::string> apply_dns_protection(Registry& registry) {
  std::optional<std::uint32_t> previous = read_policy_value(registry);
  // A backup left by an earlier apply without a restore holds the user's own value while the value
  // in force is ours (1), which must not replace it. Any other value in force was set since that
  // backup was written (by someone else, or never by us when the earlier apply failed at the
  // registry): it is the one to bring back.
  if (auto kept = previous == kPolicyOn ? load_dns_backup() : std::nullopt) {
    previous = kept->previous_value;
  } else if (auto saved = save_dns_backup(DnsBackup{previous}); !saved) {
    return std::unexpected(saved.error());
  }
  auto key = registry.create_local_machine_key(kPolicyKey, registry_access::kKeyWrite);
  if (!key) return std::unexpected(text::open_create_key + os_error_text(key.error()));
  if (auto set = (*key)->set_dword(kPolicyValue, kPolicyOn); !set)
    return std::unexpected(text::set_value + os_error_text(set.error()));
  key->reset();
  log_info(kTarget, text::applied, debug_optional(previous));
  return {};
}

std::expected<void, std::string> restore_smart_resolution(Registry& registry) {
  auto backup = load_dns_backup();
  if (!backup) {
    log_debug(kTarget, text::no_backup);
    return {};
  }
  auto result = restore_registry(registry, *backup);
  remove_file(dns_backup_path());
  if (!result) {
    log_warn(kTarget, text::restore_failed, result.error());
    return result;
  }
  return {};
}

}  // namespace kolva
