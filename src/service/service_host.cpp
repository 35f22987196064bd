#include "service/service_host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <cstdlib>
#include <exception>
#include <random>
#include <system_error>

#include "base/exception_what.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "ipc/client_text.hpp"

namespace kolva {
namespace {

constexpr std::string_view target = MAIN_LOG_TARGET;

namespace text {
constexpr std::string_view service_main_started = "[kolva-helper] service_main started";
constexpr std::string_view reported_running = "[kolva-helper] reported SERVICE_RUNNING";
constexpr std::string_view adapter_cleanup = "[kolva-helper] running orphan wintun adapter cleanup";
constexpr std::string_view adapter_cleanup_done = "[kolva-helper] wintun orphan cleanup complete";
constexpr std::string_view wfp_cleanup = "[kolva-helper] running orphan WFP sublayer cleanup";
constexpr std::string_view wfp_cleanup_done = "[kolva-helper] WFP orphan cleanup complete";
constexpr std::string_view runtime_failed = "[kolva-helper] failed to create tokio runtime: {}";
constexpr std::string_view reported_stopped = "[kolva-helper] reported SERVICE_STOPPED";
constexpr std::string_view run_service_failed = "[kolva-helper] run_service failed: {}";
constexpr std::string_view pipe_server_starting = "[kolva-helper] pipe server starting";
constexpr std::string_view pipe_server_error = "[kolva-helper] pipe server exited with error: {}";
constexpr std::string_view stop_requested = "[kolva-helper] stop requested \u2014 shutting down pipe server";
constexpr std::string_view events_error = "[kolva-helper] events pipe server exited with error: {}";
constexpr std::string_view uninstalling = "[kolva-helper] uninstalling service";
constexpr std::string_view uninstalled = "[kolva-helper] service uninstalled";
constexpr std::string_view uninstall_failed = "[kolva-helper] uninstall failed: {}";
constexpr std::string_view installing = "[kolva-helper] installing service";
constexpr std::string_view installed = "[kolva-helper] service installed";
constexpr std::string_view install_failed = "[kolva-helper] install failed: {}";
constexpr std::string_view starting_dispatcher = "[kolva-helper] starting service dispatcher";
constexpr std::string_view dispatcher_failed = "[kolva-helper] service dispatcher failed: {}";
constexpr std::string_view service_thread_exception =
    "[kolva-helper] uncaught exception on the pipe server thread: {}";
constexpr std::string_view worker_exception = "[kolva-helper] uncaught exception on a worker thread: {}";
constexpr std::string_view terminating = "[kolva-helper] std::terminate called ({}); the process ends";
}  // namespace text

std::string exception_text(const std::exception_ptr& error) {
  return exception_what(error);
}

[[noreturn]] void terminate_with_a_line() noexcept {
  // Only what() is taken, so that the line needs no memory beyond the logger's own; a logger that
  // cannot build it drops it.
  log_error(target, text::terminating, ClientText{exception_what(std::current_exception())});
  std::abort();
}

// Runs `context` until it runs out of work or is stopped. A handler's exception that escapes it
// costs one line and nothing more: asio lets run() go on after it, so whatever still waits on the
// context is served on. The line is built from what() alone, so that logging it needs no memory
// beyond the logger's own, and the logger drops a line it cannot write rather than throw.
void run_context(asio::io_context& context, std::string_view escaped) noexcept {
  while (true) {
    try {
      context.run();
      return;
    } catch (...) {
      log_error(target, fmt::runtime(escaped), ClientText{exception_what(std::current_exception())});
    }
  }
}

// The detached events task: its outcome is logged and otherwise ignored.
asio::awaitable<void> events_task(ServerTask run_events_server) {
  std::expected<void, std::string> result;
  try {
    result = co_await run_events_server();
  } catch (...) {
    result = std::unexpected(exception_text(std::current_exception()));
  }
  if (!result) log_error(target, text::events_error, result.error());
}

// How the race ended: the stop wait won, or the command server ended with this result.
struct RaceOutcome {
  bool stopped = false;
  std::expected<void, std::string> server_result;
};

bool stop_branch_first(FirstBranch first) {
  if (first != FirstBranch::random) return first == FirstBranch::stop;
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(generator);
}

// Runs the command server and the stop wait on a context of the calling thread. The first to
// complete decides; the context is then stopped and destroyed with whatever still waits on it,
// so the losing server is dropped at its wait without running another step.
RaceOutcome race_pipe_server_against_stop(StopSignal& stop, std::unique_ptr<asio::io_context> owned_context,
                                          const ServiceParts& parts) {
  RaceOutcome outcome;
  bool decided = false;
  asio::io_context& context = *owned_context;
  auto decide = [&] {
    if (decided) return false;
    decided = true;
    context.stop();
    return true;
  };
  auto start_server = [&] {
    asio::co_spawn(context, parts.run_pipe_server(),
                   [&](std::exception_ptr error, std::expected<void, std::string> result) {
                     if (!decide()) return;
                     if (error) result = std::unexpected(exception_text(error));
                     outcome.server_result = std::move(result);
                   });
  };
  auto start_stop_wait = [&] {
    stop.wait([&] {
      asio::post(context, [&] {
        if (decide()) outcome.stopped = true;
      });
    });
  };
  struct WithdrawWait {
    StopSignal& stop;
    ~WithdrawWait() { stop.cancel_wait(); }
  } withdraw{stop};

  if (stop_branch_first(parts.first_branch)) {
    start_stop_wait();
    start_server();
  } else {
    start_server();
    start_stop_wait();
  }
  // Returns once an outcome is decided: until then the server keeps the context busy. A server
  // that an escaped exception took with it leaves no work, and the run ends undecided, as after
  // a server that ended without an error.
  run_context(context, text::service_thread_exception);
  // No notification may reach the context once it is gone.
  stop.cancel_wait();
  owned_context.reset();
  return outcome;
}

}  // namespace

void StopSignal::notify() {
  std::lock_guard lock(mutex_);
  if (!waiter_) {
    permit_ = true;
    return;
  }
  auto waiter = std::move(waiter_);
  waiter_ = nullptr;
  // Called under the lock, so that cancel_wait() returns only once no call can still be running.
  waiter();
}

void StopSignal::wait(std::function<void()> on_stop) {
  std::lock_guard lock(mutex_);
  if (permit_) {
    permit_ = false;
    on_stop();
    return;
  }
  waiter_ = std::move(on_stop);
}

void StopSignal::cancel_wait() {
  std::lock_guard lock(mutex_);
  waiter_ = nullptr;
}

std::uint32_t handle_service_control(std::uint32_t control, StopSignal& stop) {
  switch (control) {
    case service_control::stop:
    case service_control::shutdown:
      stop.notify();
      return service_control::no_error;
    case service_control::interrogate:
      return service_control::no_error;
    default:
      return service_control::call_not_implemented;
  }
}

ServiceStatusReport status_report(ReportedState state) {
  ServiceStatusReport report;
  report.service_type = scm::own_process;
  if (state == ReportedState::running) {
    report.current_state = scm::state_running;
    report.controls_accepted = scm::accept_stop | scm::accept_shutdown;
  } else {
    report.current_state = scm::state_stopped;
  }
  return report;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  try {
    std::unique_ptr<Runtime> runtime(new Runtime());
    runtime->service_thread_io_ = std::make_unique<asio::io_context>(1);
    runtime->keep_running_.emplace(runtime->workers_io_.get_executor());
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
      runtime->workers_.emplace_back(
          [io = &runtime->workers_io_] { run_context(*io, text::worker_exception); });
    return runtime;
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Runtime::~Runtime() {
  workers_io_.stop();
  for (auto& worker : workers_)
    worker.join();
}

void serve_until_stop(StopSignal& stop, Runtime& runtime, const ServiceParts& parts) {
  log_info(target, text::pipe_server_starting);
  asio::co_spawn(runtime.workers(), events_task(parts.run_events_server), [](std::exception_ptr) {});

  auto outcome = race_pipe_server_against_stop(stop, runtime.take_service_thread_context(), parts);
  if (outcome.stopped) {
    log_info(target, text::stop_requested);
  } else if (!outcome.server_result) {
    log_error(target, text::pipe_server_error, outcome.server_result.error());
  }
}

std::expected<void, ServiceError> run_service(ServiceControlPort& port, const ServiceParts& parts) {
  auto stop = std::make_shared<StopSignal>();
  if (auto registered = port.register_control_handler(stop); !registered)
    return std::unexpected(registered.error());
  if (auto reported = port.report_status(status_report(ReportedState::running)); !reported)
    return std::unexpected(reported.error());
  log_info(target, text::reported_running);

  log_info(target, text::adapter_cleanup);
  parts.cleanup_orphaned_adapters();
  log_info(target, text::adapter_cleanup_done);
  log_info(target, text::wfp_cleanup);
  parts.cleanup_orphaned_wfp_sublayers();
  log_info(target, text::wfp_cleanup_done);

  if (auto runtime = Runtime::create(); !runtime) {
    log_error(target, text::runtime_failed, runtime.error());
  } else {
    serve_until_stop(*stop, **runtime, parts);
    runtime->reset();
  }

  if (auto reported = port.report_status(status_report(ReportedState::stopped)); !reported)
    return std::unexpected(reported.error());
  log_info(target, text::reported_stopped);
  return {};
}

void run_service_main(ServiceControlPort& port, const ServiceParts& parts) {
  log_info(target, text::service_main_started);
  if (auto result = run_service(port, parts); !result)
    log_error(target, text::run_service_failed, debug_form(result.error()));
}

void ServiceMainTracker::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void ServiceMainTracker::leave() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  done_.notify_all();
}

bool ServiceMainTracker::wait_until_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void run_process_mode(const std::optional<std::wstring>& first_argument, const ProcessModes& modes) {
  if (first_argument == L"uninstall-service") {
    log_info(target, text::uninstalling);
    if (auto result = modes.uninstall_service(); result)
      log_info(target, text::uninstalled);
    else
      log_error(target, text::uninstall_failed, debug_form(result.error()));
  } else if (first_argument == L"install-service") {
    log_info(target, text::installing);
    if (auto result = modes.install_service(); result)
      log_info(target, text::installed);
    else
      log_error(target, text::install_failed, debug_form(result.error()));
  } else {
    log_info(target, text::starting_dispatcher);
    if (auto result = modes.start_service_dispatcher(); !result)
      log_error(target, text::dispatcher_failed, debug_form(result.error()));
  }
}

void log_before_terminate() noexcept {
  std::set_terminate(&terminate_with_a_line);
}

}  // namespace kolva
