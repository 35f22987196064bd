// handle_count.exe SERVICE: prints, as one JSON object, the handles that the running service
// SERVICE holds, counted by type ({"Event": 12, "File": 5, ...}; "?" for a handle whose type
// cannot be read). Wine's GetProcessHandleCount answers 0, so the count walks the system handle
// table and asks for each handle's type through a copy of it.
#include <windows.h>
#include <winternl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../common/handle_count.hpp"
#include "../common/probe_output.hpp"

namespace {

using kolva::probe::out;

// Finds the service's process id through the service manager and opens that process for handle
// duplication. It then reads the whole system handle table, enlarging the buffer until the table
// fits. Each entry owned by the service is copied into this process, its type is read from the
// copy, and the copy is closed at once. Entries that cannot be copied are counted under "?".
constexpr ULONG kSystemHandleInformation = 16;
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

int fail(const std::string& why) {
  std::fputs(("handle_count: " + why + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return fail("usage: handle_count SERVICE");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return fail("OpenSCManagerW: " + std::to_string(GetLastError()));
  SC_HANDLE service = OpenServiceW(manager, argv[1], SERVICE_QUERY_STATUS);
  if (service == nullptr) return fail("OpenServiceW: " + std::to_string(GetLastError()));
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const BOOL queried = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                            sizeof status, &needed);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!queried) return fail("QueryServiceStatusEx: " + std::to_string(GetLastError()));
  // A service that is not running reports process id 0, so there is no process whose handles could
  // be counted.
  if (status.dwProcessId == 0) return fail("the service does not run");

  HANDLE owner = OpenProcess(PROCESS_DUP_HANDLE, FALSE, status.dwProcessId);
  if (owner == nullptr) return fail("OpenProcess: " + std::to_string(GetLastError()));

  // The buffer starts at 1 MiB. On a length mismatch it doubles, or takes the reported length if
  // that is larger: 1 MiB with 3 MiB asked becomes 3 MiB. Then the query is repeated.
  std::vector<unsigned char> buffer(1 << 20);
  NTSTATUS result = 0;
  for (;;) {
    ULONG length = 0;
    result = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(kSystemHandleInformation),
                                      buffer.data(), static_cast<ULONG>(buffer.size()), &length);
    if (result != kInfoLengthMismatch) break;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, length));
  }
  if (result != 0)
    return fail("NtQuerySystemInformation: " + std::to_string(static_cast<unsigned long>(result)));

  const auto* table = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION*>(buffer.data());
  std::map<std::string, int> count;
  for (ULONG i = 0; i < table->Count; ++i) {
    const SYSTEM_HANDLE_ENTRY& entry = table->Handle[i];
    // The table lists the handles of every process, so entries of other owners are skipped.
    if (entry.OwnerPid != status.dwProcessId) continue;
    HANDLE copy = nullptr;
    // A handle value means something only inside its owner, so a copy with the same access is made
    // here for the type query.
    if (DuplicateHandle(owner, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(entry.HandleValue)),
                        GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      ++count[kolva::probe::handle_type(copy)];
      CloseHandle(copy);
    } else {
      ++count["?"];
    }
  }
  CloseHandle(owner);
  out(nlohmann::json(count).dump() + "\n");
  return 0;
}
