// Who owns a folder or file of the service's logs, and whether its DACL lets anyone else change
// it. The log folders lie where ordinary users may create folders (ProgramData) and the fall-back
// files where they may create files (C:\Windows\Temp), so what the service finds there may have
// been put there by someone else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolva {

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
// An inheritable entry for this placeholder grants whoever creates the child: in a folder where
// only trusted accounts may create anything, that is a trusted account.
inline constexpr std::string_view kCreatorOwnerSid = "S-1-3-0";

// The DACL of the log folders: full control for SYSTEM and Administrators, read and execute for
// users (the client shows the log), nothing for anyone else; protected, so that nothing of the
// folder above is inherited, and passed on to what is created inside.
inline constexpr std::string_view kLogFolderSddl =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// The rights with which an account can change a folder, what is in it, or who may change it:
// write data or add a file, append or add a subfolder, write extended attributes, delete a child,
// write attributes (a file's times decide what pruning deletes), delete, WRITE_DAC, WRITE_OWNER,
// and the generic rights that include them.
inline constexpr std::uint32_t kChangeRights = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 | 0x0001'0000 |
                                               0x0004'0000 | 0x0008'0000 | 0x1000'0000 | 0x4000'0000;

// One entry of a DACL that allows something. `sid` is empty for an entry that names no plain SID
// (an object or callback entry), which counts as someone else.
struct AllowedAccess {
  std::string sid;
  std::uint32_t mask = 0;

  bool operator==(const AllowedAccess&) const = default;
};

// The owner and the allowing entries of a security descriptor, as string SIDs. Denying entries
// are left out: they can only narrow what the allowing ones grant, and a folder that is judged
// too open because of that is merely protected once more.
struct EntrySecurity {
  std::string owner;
  // Nothing when there is no DACL at all, which lets everyone do everything.
  std::optional<std::vector<AllowedAccess>> dacl;
};

// SYSTEM, Administrators, or the account this process runs as.
bool is_trusted_owner(std::string_view owner, std::string_view own_account) noexcept;

// True when the DACL lets anyone but SYSTEM, Administrators, this process's account and the
// creator-owner placeholder change the entry (kChangeRights), inherit-only entries included:
// they decide what the files created inside later allow.
bool lets_others_change(const EntrySecurity& security, std::string_view own_account) noexcept;

#ifdef _WIN32
// The Win32 side. On handles that the caller opened: the owner and DACL of the handle's object
// (the handle needs READ_CONTROL), and the log folders' DACL set on it (WRITE_DAC). A new folder
// made with the log folders' DACL from the start (an entry of that name that exists already
// counts as made), and the account of this process's token. Errors are the system's texts.
std::expected<EntrySecurity, std::string> read_entry_security(void* handle) noexcept;
std::expected<void, std::string> protect_log_folder(void* handle) noexcept;
std::expected<void, std::string> create_log_folder(const wchar_t* path) noexcept;
std::string process_account() noexcept;
#endif

}  // namespace kolva
