// The DisableSmartNameResolution machine policy: TunUp switches smart multi-homed name resolution
// off, TunDown (or a failed TunUp) puts the earlier setting back from "dns_backup.json".
#pragma once

#include <expected>
#include <string>

#include "base/registry.hpp"

namespace kolva {

// Records the value in force, then sets the policy value to 1. A readable backup from an earlier
// apply is kept instead while the value in force is that apply's 1.
std::expected<void, std::string> apply_dns_protection(Registry& registry);

// Writes the recorded value back, or deletes the policy value when none was recorded, and removes
// the backup. Without a readable backup it does nothing.
std::expected<void, std::string> restore_smart_resolution(Registry& registry);

}  // namespace kolva
