/*
 * Win32 side of the log-folder security checks. It reads a file object's owner and allowing DACL
 * entries through its handle into EntrySecurity as string SIDs. It builds the log folders'
 * descriptor from kLogFolderSddl, either to set on an open folder or to create a new one with, and
 * it finds the SID of this process's user. Memory from the security functions is held in
 * LocalMemory so that LocalFree releases it, and each exported function turns any exception into
 * the text "out of memory".
 */
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "base/file_security.hpp"
#include "base/os_error.hpp"
#include "base/utf8_text.hpp"
#include "base/win32_handles.hpp"

namespace kolva {
namespace {

// Memory that the security functions hand out, freed with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

std::optional<std::string> sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  // The wide text is freed when owned leaves scope, after it has been converted to UTF-8; nullopt
  // means the conversion itself failed.
  const LocalMemory<wchar_t> owned(text);
  return wide_to_utf8(text);
}

// The log folders' security descriptor, made from kLogFolderSddl.
std::expected<LocalMemory<void>, std::string> log_folder_descriptor() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring sddl = utf8_to_wide(kLogFolderSddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return std::unexpected(last_os_error_text());
  // The caller owns the descriptor, and a DACL taken from it points inside it, so the descriptor
  // must outlive every use of that DACL.
  return LocalMemory<void>(descriptor);
}

}  // namespace

std::expected<EntrySecurity, std::string> read_entry_security(void* handle) noexcept {
  try {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, which owned frees on return, so both are read only
    // within this function.
    const DWORD status = GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                         nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return std::unexpected(os_error_text(status));
    const LocalMemory<void> owned(descriptor);

    EntrySecurity security;
    // A descriptor without an owner is reported as ERROR_INVALID_OWNER rather than as an unowned
    // entry.
    if (owner == nullptr) return std::unexpected(os_error_text(ERROR_INVALID_OWNER));
    std::optional<std::string> owner_text = sid_text(owner);
    if (!owner_text) return std::unexpected(last_os_error_text());
    security.owner = std::move(*owner_text);
    // A null DACL is returned as an empty optional, which lets_others_change treats as open to
    // everyone.
    if (dacl == nullptr) return security;

    std::vector<AllowedAccess> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) return std::unexpected(last_os_error_text());
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      // Every kind of allowing entry keeps its mask right after the header.
      const ACCESS_MASK mask = static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
      switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE: {
          // ConvertSidToStringSidW takes a non-const PSID, and the SID begins at SidStart. A SID
          // that cannot be converted is stored as an empty string, which never counts as trusted.
          std::optional<std::string> sid =
              sid_text(const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart));
          allowed.push_back({.sid = sid.value_or(""), .mask = mask});
          break;
        }
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
          // Object and callback entries are kept with an empty SID, so any change right they grant
          // counts as someone else's.
          allowed.push_back({.sid = "", .mask = mask});
          break;
        default:
          break;  // denying and auditing entries grant nothing
      }
    }
    security.dacl = std::move(allowed);
    return security;
  } catch (...) {
    return std::unexpected(std::string("out of memory"));
  }
}

std::expected<void, std::string> protect_log_folder(void* handle) noexcept {
  try {
    const auto descriptor = log_folder_descriptor();
    if (!descriptor) return std::unexpected(descriptor.error());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // Only the DACL is taken from the parsed descriptor; present and defaulted are not looked at.
    // PROTECTED_DACL_SECURITY_INFORMATION in the call below stops entries from the parent from
    // being inherited.
    if (!GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted))
      return std::unexpected(last_os_error_text());
    // Set on the handle, not by name: the folder that was checked is the one that changes.
    const DWORD status = SetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
    if (status != ERROR_SUCCESS) return std::unexpected(os_error_text(status));
    return {};
  } catch (...) {
    return std::unexpected(std::string("out of memory"));
  }
}

std::expected<void, std::string> create_log_folder(const wchar_t* path) noexcept {
  try {
    const auto descriptor = log_folder_descriptor();
    if (!descriptor) return std::unexpected(descriptor.error());
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                   .lpSecurityDescriptor = descriptor->get(),
                                   .bInheritHandle = FALSE};
    // A path that already exists is accepted as it is, with whatever DACL it has. The descriptor
    // applies only to a folder made by this call.
    if (!CreateDirectoryW(path, &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(last_os_error_text());
    return {};
  } catch (...) {
    return std::unexpected(std::string("out of memory"));
  }
}

std::string process_account() noexcept {
  try {
    HANDLE opened = nullptr;
    // Any failure yields an empty account. Because an empty SID never counts as trusted, failing
    // here only makes fewer accounts trusted.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return {};
    const OwnedHandle token(opened);
    std::vector<unsigned char> buffer(256);
    DWORD needed = 0;
    // If the first call fails with ERROR_INSUFFICIENT_BUFFER, needed holds the size required, and
    // the buffer is grown once for a second call.
    BOOL ok = GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  &needed);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(needed);
      ok = GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &needed);
    }
    if (!ok) return {};
    // The SID points into buffer, so it is converted while buffer is still alive.
    return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid).value_or("");
  } catch (...) {
    return {};
  }
}

}  // namespace kolva
