// The service manager seen from inside the service: the control-handler registration and the
// status reports.
#include <windows.h>

#include "service/service_host.hpp"

namespace kolva {
namespace {

// The handler's reference to the stop signal. It stays for the rest of the process: the
// dispatcher may deliver a control up to the moment the process ends.
std::mutex& handler_slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<StopSignal>& handler_slot() {
  static std::shared_ptr<StopSignal> slot;
  return slot;
}

DWORD WINAPI control_handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID /*context*/) {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(handler_slot_mutex());
    stop = handler_slot();
  }
  if (!stop) return ERROR_CALL_NOT_IMPLEMENTED;
  return handle_service_control(control, *stop);
}

class SystemServiceControlPort final : public ServiceControlPort {
 public:
  std::expected<void, ServiceError> register_control_handler(std::shared_ptr<StopSignal> stop) override {
    {
      std::lock_guard lock(handler_slot_mutex());
      handler_slot() = std::move(stop);
    }
    status_handle_ = RegisterServiceCtrlHandlerExW(SERVICE_NAME.data(), &control_handler, nullptr);
    if (status_handle_ == nullptr) {
      auto error = service_error_from_os(GetLastError());
      std::lock_guard lock(handler_slot_mutex());
      handler_slot().reset();
      return std::unexpected(error);
    }
    return {};
  }

  std::expected<void, ServiceError> report_status(const ServiceStatusReport& report) override {
    SERVICE_STATUS status{};
    status.dwServiceType = report.service_type;
    status.dwCurrentState = report.current_state;
    status.dwControlsAccepted = report.controls_accepted;
    status.dwWin32ExitCode = report.win32_exit_code;
    status.dwServiceSpecificExitCode = report.service_specific_exit_code;
    status.dwCheckPoint = report.check_point;
    status.dwWaitHint = report.wait_hint;
    if (!SetServiceStatus(status_handle_, &status))
      return std::unexpected(service_error_from_os(GetLastError()));
    return {};
  }

 private:
  // Owned by the service manager; never closed by the service.
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
};

}  // namespace

std::unique_ptr<ServiceControlPort> make_system_service_control_port() {
  return std::make_unique<SystemServiceControlPort>();
}

}  // namespace kolva
