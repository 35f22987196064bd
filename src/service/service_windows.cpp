// The real service manager: one Win32 call per operation, its failure turned into ServiceError.
#include <windows.h>

#include <string>
#include <vector>

#include "service/service.hpp"

namespace kolva {
namespace {

// GetLastError is read at once, so this must be called straight after the failing Win32 call,
// before any other call can overwrite the thread's last error.
std::unexpected<ServiceError> last_error() {
  return std::unexpected(service_error_from_os(GetLastError()));
}

// Each method passes the raw SC_HANDLE out as Handle, and casts it back on the way in; releasing a
// handle is left to close().
class SystemServiceManager final : public ServiceManager {
 public:
  std::expected<Handle, ServiceError> open_manager(std::uint32_t access) override {
    SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, access);
    if (handle == nullptr) return last_error();
    return handle;
  }

  std::expected<Handle, ServiceError> open_service(Handle manager, std::wstring_view name,
                                                   std::uint32_t access) override {
    // A wstring_view need not end in a NUL, so the name is copied into a string that does before
    // it goes to OpenServiceW.
    std::wstring owned(name);
    SC_HANDLE handle = OpenServiceW(static_cast<SC_HANDLE>(manager), owned.c_str(), access);
    if (handle == nullptr) return last_error();
    return handle;
  }

  std::expected<Handle, ServiceError> create_service(Handle manager, const ServiceCreation& c) override {
    // CreateServiceW reads the command line only up to the first NUL, so a path that contains one
    // is refused here instead of being silently shortened.
    if (c.binary_path.find(L'\0') != std::wstring::npos)
      return std::unexpected(ServiceError::nul("launch_command"));
    // The five nulls mean no load-order group, tag, dependencies, account or password, so the
    // service runs as LocalSystem.
    SC_HANDLE handle = CreateServiceW(static_cast<SC_HANDLE>(manager), c.name.c_str(), c.display_name.c_str(),
                                      c.desired_access, c.service_type, c.start_type, c.error_control,
                                      c.binary_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (handle == nullptr) return last_error();
    return handle;
  }

  std::expected<std::uint32_t, ServiceError> query_state(Handle service) override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The buffer is exactly one SERVICE_STATUS_PROCESS, so `needed` is filled in but never used;
    // only the current state, such as SERVICE_RUNNING, is returned.
    if (!QueryServiceStatusEx(static_cast<SC_HANDLE>(service), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
      return last_error();
    return status.dwCurrentState;
  }

  std::expected<void, ServiceError> start(Handle service) override {
    if (!StartServiceW(static_cast<SC_HANDLE>(service), 0, nullptr)) return last_error();
    return {};
  }

  std::expected<void, ServiceError> stop(Handle service) override {
    SERVICE_STATUS status{};
    // Success means only that the stop control was delivered, not that the service has stopped;
    // the returned status is discarded.
    if (!ControlService(static_cast<SC_HANDLE>(service), SERVICE_CONTROL_STOP, &status)) return last_error();
    return {};
  }

  std::expected<void, ServiceError> remove(Handle service) override {
    if (!DeleteService(static_cast<SC_HANDLE>(service))) return last_error();
    return {};
  }

  void close(Handle handle) override { CloseServiceHandle(static_cast<SC_HANDLE>(handle)); }

  std::optional<std::wstring> current_exe_path() override {
    // Long paths may exceed MAX_PATH; grow until the whole path fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::nullopt;
      // A truncated result returns the full buffer size. For example, a 300-character path fills
      // all 260 slots, so the buffer doubles to 520 and the next call returns 300.
      if (n < buffer.size()) return std::wstring(buffer.data(), n);
      // Stops once the buffer reaches 32768, the longest wide path.
      if (buffer.size() >= 32768) return std::nullopt;
      buffer.resize(buffer.size() * 2);
    }
  }

  void sleep(std::chrono::milliseconds pause) override { Sleep(static_cast<DWORD>(pause.count())); }
};

}  // namespace

// The function-local static is built once, on the first call, and every caller shares it.
ServiceManager& system_service_manager() {
  static SystemServiceManager manager;
  return manager;
}

}  // namespace kolva
