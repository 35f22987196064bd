// The handles a test program holds, counted by type, for the checks that a piece of the service
// closes everything it opens. Wine's GetProcessHandleCount answers 0, so the count asks the system
// about every low handle value instead.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/utf8_text.hpp"

namespace kolva::probe {

// The type name of the object behind a handle ("Event", "File", "Thread", ...), "?" when unknown.
inline std::string handle_type(HANDLE handle) {
  alignas(PUBLIC_OBJECT_TYPE_INFORMATION) unsigned char info[1024];
  const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(info);
  if (NtQueryObject(handle, ObjectTypeInformation, info, sizeof info, nullptr) != 0 || !type->TypeName.Buffer)
    return "?";
  return kolva::wide_to_utf8(std::wstring(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t)));
}

// The handles of this process by type name.
inline std::map<std::string, int> open_handles() {
  std::map<std::string, int> count;
  for (std::uintptr_t value = 4; value < 65536; value += 4) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (GetHandleInformation(handle, &flags)) ++count[handle_type(handle)];
  }
  return count;
}

// The thread library makes an event for one of its locks the first time two threads meet on it,
// at whichever round of a check that happens, and keeps it. A check allows this many such events,
// which a leak of one handle per round (twenty rounds) exceeds many times over; every other kind
// of handle must come back to its count exactly.
inline constexpr int lazy_lock_events = 3;

// "TYPE BEFORE -> AFTER" for each type that grew by more than its allowance, separated by ", ";
// empty when none did.
inline std::string grown_handles(const std::map<std::string, int>& before,
                                 const std::map<std::string, int>& after,
                                 const std::map<std::string, int>& allowance = {}) {
  std::string grown;
  auto types = before;
  types.insert(after.begin(), after.end());
  for (const auto& [type, unused] : types) {
    const int was = before.contains(type) ? before.at(type) : 0;
    const int is = after.contains(type) ? after.at(type) : 0;
    const int allowed = allowance.contains(type) ? allowance.at(type) : 0;
    if (is > was + allowed) grown += fmt::format("{}{} {} -> {}", grown.empty() ? "" : ", ", type, was, is);
  }
  return grown;
}

}  // namespace kolva::probe
