/*
 * Windows implementation of XrayPlatform: it opens processes by id with either wait-and-query
 * access or all access, waits on them, reads their exit code and creation time, and creates job
 * objects that processes can be assigned to. Handles cross the interface as NativeHandle integers
 * and are turned back into HANDLEs by to_handle. Failed calls become the text from
 * last_os_error_text, read right after the failing call. close_handle is the only method here that
 * releases a handle. system_xray_platform hands every caller the same single instance.
 */
#include <windows.h>

#include "base/os_error.hpp"
#include "tunnel/xray_supervision.hpp"

namespace kolva {
namespace {

// The access that waiting for a process and reading its exit code need.
constexpr DWORD kWatchAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
// Every access right of a process object (the headers' value depends on the target version).
constexpr DWORD kProcessAllAccess = 0x1FFFFF;
constexpr DWORD kKillOnJobClose = 0x2000;

// The build fails if the combined access mask differs from this literal, so a header change cannot
// silently alter it.
static_assert(kWatchAccess == 0x00101000);
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

// Reverses the reinterpret_cast made in checked, so a NativeHandle round-trips to the same HANDLE
// bit for bit.
HANDLE to_handle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

// Both null and INVALID_HANDLE_VALUE count as failure, because the calls wrapped here report
// failure as null.
std::expected<NativeHandle, std::string> checked(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
  return reinterpret_cast<NativeHandle>(h);
}

class Win32XrayPlatform final : public XrayPlatform {
 public:
  std::expected<NativeHandle, std::string> open_process_for_watch(std::uint32_t pid) override {
    return checked(OpenProcess(kWatchAccess, FALSE, pid));
  }
  // Blocks with no timeout and returns WaitForSingleObject's raw result, such as WAIT_OBJECT_0
  // once the process has ended or WAIT_FAILED for a bad handle.
  std::uint32_t wait_for_process(NativeHandle process) override {
    return WaitForSingleObject(to_handle(process), INFINITE);
  }
  std::optional<std::uint32_t> process_exit_code(NativeHandle process) override {
    DWORD code = 0;
    if (!GetExitCodeProcess(to_handle(process), &code)) return std::nullopt;
    return code;
  }
  std::expected<NativeHandle, std::string> create_job() override {
    return checked(CreateJobObjectW(nullptr, nullptr));
  }
  // limits is zero-initialised, so the one flag written below is the only limit that is set.
  std::expected<void, std::string> limit_job_to_kill_on_close(NativeHandle job) override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kKillOnJobClose;
    if (!SetInformationJobObject(to_handle(job), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return std::unexpected(last_os_error_text());
    return {};
  }
  std::expected<NativeHandle, std::string> open_process_all_access(std::uint32_t pid) override {
    return checked(OpenProcess(kProcessAllAccess, FALSE, pid));
  }
  std::expected<void, std::string> assign_process_to_job(NativeHandle job, NativeHandle process) override {
    if (!AssignProcessToJobObject(to_handle(job), to_handle(process)))
      return std::unexpected(last_os_error_text());
    return {};
  }
  // There are three outcomes: a handle, nullopt when no process has that id, and error text for
  // any other failure, such as denied access.
  std::expected<std::optional<NativeHandle>, std::string> open_process_for_check(std::uint32_t pid) override {
    const HANDLE process = OpenProcess(kWatchAccess, FALSE, pid);
    if (process == nullptr) {
      // The answer for an id that no process has (and for the idle process, 0).
      if (GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;
      return std::unexpected(last_os_error_text());
    }
    return reinterpret_cast<NativeHandle>(process);
  }
  std::expected<SystemFileTime, std::string> process_creation_time(NativeHandle process) override {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(to_handle(process), &created, &exited, &kernel, &user))
      return std::unexpected(last_os_error_text());
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit DWORD by 32 is
    // undefined; for example, high 1 and low 5 give 0x100000005.
    return static_cast<SystemFileTime>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  }
  // A zero timeout makes this a poll, so WAIT_TIMEOUT and WAIT_FAILED both read as not ended.
  bool process_has_ended(NativeHandle process) override {
    return WaitForSingleObject(to_handle(process), 0) == WAIT_OBJECT_0;
  }
  void close_handle(NativeHandle handle) override { CloseHandle(to_handle(handle)); }
};

}  // namespace

// A function-local static is constructed once, on the first call, and the language makes that
// first initialisation thread-safe.
XrayPlatform& system_xray_platform() {
  static Win32XrayPlatform platform;
  return platform;
}

}  // namespace kolva
