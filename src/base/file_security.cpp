/*
 * Decides from string SIDs whether an owner is trusted and whether a DACL lets an untrusted
 * account change an entry.
 */
#include "base/file_security.hpp"

#include <algorithm>

namespace kolva {

namespace {

bool is_trusted_account(std::string_view sid, std::string_view own_account) noexcept {
  // An empty SID never equals the process account, so an unknown process account or a nameless
  // entry is never trusted.
  return sid == kSystemSid || sid == kAdministratorsSid || (!sid.empty() && sid == own_account);
}

}  // namespace

bool is_trusted_owner(std::string_view owner, std::string_view own_account) noexcept {
  return is_trusted_account(owner, own_account);
}

bool lets_others_change(const EntrySecurity& security, std::string_view own_account) noexcept {
  if (!security.dacl) return true;
  return std::ranges::any_of(*security.dacl, [&](const AllowedAccess& entry) {
    return (entry.mask & kChangeRights) != 0 && !is_trusted_account(entry.sid, own_account) &&
           entry.sid != kCreatorOwnerSid;
  });
}

}  // namespace kolva
