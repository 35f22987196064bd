// The Windows-service frame of the process: what runs between the dispatcher handing the service
// its thread and the stopped report. The executable's entry (main.cpp) supplies the real service
// manager and the real servers; native tests supply fakes. Every line logged here has the
// target "kolva_helper".
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/service.hpp"

namespace kolva {

// A stored permit shared by the control handler and the main future. A notification wakes the
// one waiter, or is kept for the next wait when nobody waits; further notifications while one is
// kept change nothing. Safe to use from any thread.
class StopSignal {
 public:
  void notify();
  // Calls `on_stop` exactly once: right here when a notification is kept (consuming it),
  // otherwise from the thread of the next notify(). One waiter at a time.
  void wait(std::function<void()> on_stop);
  // Withdraws a waiter that has not been called; a later notify() is kept as a permit again.
  void cancel_wait();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::function<void()> waiter_;
};

namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t pause = 2;
inline constexpr std::uint32_t continue_ = 3;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
inline constexpr std::uint32_t preshutdown = 15;
inline constexpr std::uint32_t no_error = 0;
inline constexpr std::uint32_t call_not_implemented = 120;
}  // namespace service_control

// The control handler: Stop and Shutdown notify `stop`; Interrogate does nothing; every other
// control is refused with 120. Never reports a status itself.
std::uint32_t handle_service_control(std::uint32_t control, StopSignal& stop);

// The two states the service ever reports, as the fields of SERVICE_STATUS.
enum class ReportedState : std::uint8_t { running, stopped };
struct ServiceStatusReport {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatusReport&) const = default;
};
ServiceStatusReport status_report(ReportedState state);

// The service manager as seen from inside the running service.
class ServiceControlPort {
 public:
  virtual ~ServiceControlPort() = default;
  // Registers the control handler; the registration keeps its own reference to `stop`.
  virtual std::expected<void, ServiceError> register_control_handler(std::shared_ptr<StopSignal> stop) = 0;
  virtual std::expected<void, ServiceError> report_status(const ServiceStatusReport& report) = 0;
};

using ServerTask = std::function<asio::awaitable<std::expected<void, std::string>>()>;

// Which branch of the race looks first when both could complete at the same moment.
enum class FirstBranch : std::uint8_t { random, pipe_server, stop };

// What a service run starts, in the order it starts them.
struct ServiceParts {
  std::function<void()> cleanup_orphaned_adapters;
  // Removes every leftover WFP object of the kill switch's provider, its filters and provider as
  // well as its sublayer: the service runs cleanup_orphaned_wfp here.
  std::function<void()> cleanup_orphaned_wfp_sublayers;
  ServerTask run_pipe_server;
  ServerTask run_events_server;
  FirstBranch first_branch = FirstBranch::random;
};

// The runtime of one service run: worker threads that serve the detached tasks (the events
// server), and the context on which the service thread runs the command server. Destroying it
// stops the workers, waits for them, and drops what they were running.
class Runtime {
 public:
  // The system's message when the runtime cannot be built.
  static std::expected<std::unique_ptr<Runtime>, std::string> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  asio::any_io_executor workers() { return workers_io_.get_executor(); }
  // The command server's context, handed out once: whoever takes it runs it on their own thread.
  std::unique_ptr<asio::io_context> take_service_thread_context() { return std::move(service_thread_io_); }

 private:
  Runtime() = default;
  asio::io_context workers_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
  std::unique_ptr<asio::io_context> service_thread_io_;
};

// The main future. Spawns the events task on the workers, then runs the command server on the
// calling thread until it ends or `stop` is notified; the losing server is dropped where it
// waits, which closes its pipe instances.
void serve_until_stop(StopSignal& stop, Runtime& runtime, const ServiceParts& parts);

// The service's run, from the handler registration to the stopped report.
std::expected<void, ServiceError> run_service(ServiceControlPort& port, const ServiceParts& parts);

// The body of service_main: logs the start, runs the service, logs a failed run.
void run_service_main(ServiceControlPort& port, const ServiceParts& parts);

// The dispatcher returns as soon as the service reports SERVICE_STOPPED, which is before the
// service's thread has logged that report; the process waits here for that thread before it
// ends, so the log's last line is never lost. Safe to use from any thread.
class ServiceMainTracker {
 public:
  // Held by service_main for the whole of its run.
  class Running {
   public:
    explicit Running(ServiceMainTracker& tracker) : tracker_(tracker) { tracker_.enter(); }
    ~Running() { tracker_.leave(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    ServiceMainTracker& tracker_;
  };
  // True once no service_main runs; false when one still runs after `limit`.
  bool wait_until_done(std::chrono::milliseconds limit);

 private:
  void enter();
  void leave();
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
};

// The real service manager seen from inside the service (Windows only).
std::unique_ptr<ServiceControlPort> make_system_service_control_port();

// What the process does for its first command-line argument (after the program name). Only the
// exact texts "install-service" and "uninstall-service" are commands; anything else, or no
// argument, starts the service dispatcher.
struct ProcessModes {
  std::function<std::expected<void, ServiceError>()> install_service;
  std::function<std::expected<void, ServiceError>()> uninstall_service;
  // Blocks until the service has stopped.
  std::function<std::expected<void, ServiceError>()> start_service_dispatcher;
};
void run_process_mode(const std::optional<std::wstring>& first_argument, const ProcessModes& modes);

// Makes std::terminate write one error line, with the exception in flight if there is one, before
// the process ends: an exception where none may pass (inside a noexcept function, out of a
// thread's function) then never ends the service without a word.
void log_before_terminate() noexcept;

}  // namespace kolva
