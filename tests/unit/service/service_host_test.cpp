/*
 * Tests the helper's service host: how control codes feed the one-shot StopSignal, the status
 * reports, and the race in serve_until_stop between a stop and the pipe server. They also cover
 * the runtime's worker threads, the logging of uncaught exceptions, the call sequence of
 * run_service_main against a recording ServiceControlPort, and the tracker that holds the process
 * until the service thread is done. Fake servers are coroutine factories, and their ServerTrace
 * flags show how far each got and whether its frame was destroyed. Captured log lines are filtered
 * by the kolva_helper target, so the tests fix the host's exact messages and their order.
 */
#include "service/service_host.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/events.hpp"
#include "ipc/fake_pipe.hpp"
#include "ipc/pipe_server.hpp"
#include "support/log_capture.hpp"

namespace kolva {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Host messages carry this target. host_messages and the line filters keep only these, so lines
// logged under other targets, such as "test", are ignored.
constexpr std::string_view target = "kolva_helper";
const std::string stop_line = "[kolva-helper] stop requested \u2014 shutting down pipe server";

// Probes for a kept notification. A wait made while one is kept runs the callback within these two
// calls and consumes it, and the withdrawn wait lets a later notify be kept. Two probes in a row
// can therefore return true at most once.
bool permit_stored(StopSignal& stop) {
  bool called = false;
  stop.wait([&] { called = true; });
  stop.cancel_wait();
  return called;
}

// Only stop and shutdown notify. Interrogate is answered with 0 but leaves the signal untouched,
// and every other code in the table gets 120 without notifying. No case logs a line.
TEST(HandleServiceControl, StopAndShutdownNotifyInterrogateIsAcceptedTheRestIsRefused) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool notifies;
  };
  const Case cases[] = {
      {service_control::stop, 0, true},
      {service_control::shutdown, 0, true},
      {service_control::interrogate, 0, false},
      {service_control::pause, 120, false},
      {service_control::continue_, 120, false},
      {service_control::preshutdown, 120, false},
      {6 /* parameter change */, 120, false},
      {128, 120, false},
      {255, 120, false},
  };
  // A fresh signal and log capture per case keep one case's kept notification or log lines out of
  // the next.
  for (const auto& c : cases) {
    LogCapture log;
    StopSignal stop;
    EXPECT_EQ(handle_service_control(c.control, stop), c.answer) << c.control;
    EXPECT_EQ(permit_stored(stop), c.notifies) << c.control;
    EXPECT_TRUE(log.lines().empty()) << c.control;
  }
}

// Notifications are not counted: two notifies before any wait leave one kept, so the second probe
// finds nothing.
TEST(StopSignal, KeepsOneNotificationForTheNextWait) {
  StopSignal stop;
  stop.notify();
  stop.notify();  // a second notification while one is kept changes nothing
  EXPECT_TRUE(permit_stored(stop));
  EXPECT_FALSE(permit_stored(stop));
}

// The waiter is registered before the thread starts, so the first notify calls and clears it and
// the second is kept. The counter is atomic because the callback may run on the notifying thread.
TEST(StopSignal, WakesAWaiterFromAnotherThreadOnce) {
  StopSignal stop;
  std::atomic<int> calls = 0;
  stop.wait([&] { ++calls; });
  std::thread([&] {
    stop.notify();
    stop.notify();
  }).join();
  EXPECT_EQ(calls, 1);
  // The second notification found no waiter and was kept.
  EXPECT_TRUE(permit_stored(stop));
}

// cancel_wait removes the callback, so the later notify finds no waiter and is kept instead of
// calling it.
TEST(StopSignal, AWithdrawnWaitIsNeverCalled) {
  StopSignal stop;
  bool called = false;
  stop.wait([&] { called = true; });
  stop.cancel_wait();
  stop.notify();
  EXPECT_FALSE(called);
  EXPECT_TRUE(permit_stored(stop));
}

// The stopped report differs from the running one in current_state and in accepting no controls.
// The fields it leaves out of the designated initializer take their default values.
TEST(StatusReport, RunningAcceptsStopAndShutdownStoppedAcceptsNothingAndBothExitWithZero) {
  EXPECT_EQ(status_report(ReportedState::running), (ServiceStatusReport{.service_type = 0x10,
                                                                        .current_state = 4,
                                                                        .controls_accepted = 5,
                                                                        .win32_exit_code = 0,
                                                                        .service_specific_exit_code = 0,
                                                                        .check_point = 0,
                                                                        .wait_hint = 0}));
  EXPECT_EQ(status_report(ReportedState::stopped),
            (ServiceStatusReport{.service_type = 0x10, .current_state = 1}));
}

// What a fake server did; shared with the test, which outlives the server's frame.
struct ServerTrace {
  // Set on first resumption. Asio awaitables start suspended, so a server that is never polled
  // leaves this false.
  std::atomic<bool> started = false;
  // Set just before the first suspension. Other threads spin on it to know the server is parked in
  // its wait.
  std::atomic<bool> waiting = false;
  // Set by DropFlag's destructor, that is, when the coroutine frame is destroyed after the flag
  // was built.
  std::atomic<bool> dropped = false;
  // Set only if the 24-hour wait completed, which every test expects not to happen.
  std::atomic<bool> went_past_wait = false;
};

// Lives in the coroutine frame, so destroying a suspended frame runs this destructor and marks the
// trace.
struct DropFlag {
  ServerTrace* trace;
  ~DropFlag() { trace->dropped = true; }
};

// The timer is set far beyond any test's run time, so in practice the await is left only when the
// frame is destroyed.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(asio::use_awaitable);
}

// Starts, then waits for a client that never comes.
ServerTask waiting_server(ServerTrace& trace) {
  // The trace is captured by reference, so it must outlive every frame this factory starts,
  // including one the runtime destroys later.
  return [&trace]() -> asio::awaitable<std::expected<void, std::string>> {
    trace.started = true;
    DropFlag flag{&trace};
    trace.waiting = true;
    co_await wait_forever();
    trace.went_past_wait = true;
    co_return std::expected<void, std::string>{};
  };
}

// The result is captured by copy, so the factory can be called after the argument is gone. The
// coroutine returns the result on its first resumption without suspending.
ServerTask ending_server(std::expected<void, std::string> result) {
  return [result]() -> asio::awaitable<std::expected<void, std::string>> { co_return result; };
}

// The cleanups do nothing and the events server ends at once with success, so only the pipe server
// and the race decide what a test sees. By default the first branch polled is left random.
ServiceParts parts_with(ServerTask pipe_server, FirstBranch first = FirstBranch::random) {
  return ServiceParts{
      .cleanup_orphaned_adapters = [] {},
      .cleanup_orphaned_wfp_sublayers = [] {},
      .run_pipe_server = std::move(pipe_server),
      .run_events_server = ending_server({}),
      .first_branch = first,
  };
}

std::vector<std::string> host_messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.target == target) out.push_back(l.message);
  return out;
}

// A fatal ASSERT here returns only from serve, not from the calling test. serve_until_stop blocks
// until a stop or the pipe server's end decides the race.
void serve(StopSignal& stop, const ServiceParts& parts) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  serve_until_stop(stop, **runtime, parts);
}

// The stop is kept before serving begins. When the stop branch is polled first, the server body
// never runs, and DropFlag is built only inside the body, so started and dropped stay false. When
// the server is polled first, it runs to its first wait and is destroyed there. In both cases the
// starting line is logged before the race.
TEST(ServeUntilStop, AStopKeptBeforeTheFirstPollEndsTheRaceWithAtMostTheFirstServerStep) {
  for (auto first : {FirstBranch::stop, FirstBranch::pipe_server}) {
    LogCapture log;
    StopSignal stop;
    stop.notify();
    ServerTrace trace;
    serve(stop, parts_with(waiting_server(trace), first));
    EXPECT_EQ(host_messages(log),
              (std::vector<std::string>{"[kolva-helper] pipe server starting", stop_line}));
    EXPECT_FALSE(trace.went_past_wait);
    // Polled first, the server got as far as its first wait and was dropped there.
    EXPECT_EQ(trace.started, first == FirstBranch::pipe_server);
    EXPECT_EQ(trace.dropped, first == FirstBranch::pipe_server);
  }
}

TEST(ServeUntilStop, AStopWhileTheServerWaitsDropsTheServerWhereItWaits) {
  LogCapture log;
  StopSignal stop;
  ServerTrace trace;
  // Spins until the server is parked, then waits 20 ms more so that the stop arrives while the
  // server is suspended rather than before its first wait.
  std::thread controller([&] {
    while (!trace.waiting)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    handle_service_control(service_control::stop, stop);
  });
  serve(stop, parts_with(waiting_server(trace)));
  controller.join();
  EXPECT_TRUE(trace.dropped);
  EXPECT_FALSE(trace.went_past_wait);
  EXPECT_EQ(host_messages(log), (std::vector<std::string>{"[kolva-helper] pipe server starting", stop_line}));
  // The race's own wait took the notification, so none is left kept.
  EXPECT_FALSE(permit_stored(stop)) << "the stop was consumed by the race";
}

TEST(ServeUntilStop, AStopDuringACommandTakesEffectAtTheServersNextWait) {
  LogCapture log;
  StopSignal stop;
  ServerTrace trace;
  std::atomic<bool> command_finished = false;
  auto server = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    DropFlag flag{&trace};
    // A command runs without waiting; a Stop arrives in the middle of it.
    std::thread([&] { handle_service_control(service_control::stop, stop); }).join();
    std::this_thread::sleep_for(20ms);
    command_finished = true;
    co_await wait_forever();
    trace.went_past_wait = true;
    co_return std::expected<void, std::string>{};
  };
  // Polling the pipe server first ensures its body runs before the stop branch is looked at.
  serve(stop, parts_with(server, FirstBranch::pipe_server));
  EXPECT_TRUE(command_finished);
  EXPECT_TRUE(trace.dropped);
  EXPECT_FALSE(trace.went_past_wait);
  EXPECT_EQ(host_messages(log).back(), stop_line);
}

// Each outcome is run with both first branches. A failure logs one error line quoting the server's
// text, and success logs nothing beyond the starting line. No stop line appears because no stop
// was sent.
TEST(ServeUntilStop, LogsTheServersErrorAndNothingForItsSuccess) {
  struct Case {
    std::expected<void, std::string> result;
    std::vector<testing::CapturedLine> lines;
  };
  const Case cases[] = {
      {std::unexpected("create first pipe instance: Access is denied. (os error 5)"),
       {{LogLevel::info, "kolva_helper", "[kolva-helper] pipe server starting"},
        {LogLevel::error, "kolva_helper",
         "[kolva-helper] pipe server exited with error: create first pipe instance: Access is denied. (os "
         "error 5)"}}},
      {{}, {{LogLevel::info, "kolva_helper", "[kolva-helper] pipe server starting"}}},
  };
  for (const auto& c : cases) {
    for (auto first : {FirstBranch::stop, FirstBranch::pipe_server}) {
      LogCapture log;
      StopSignal stop;
      serve(stop, parts_with(ending_server(c.result), first));
      std::vector<testing::CapturedLine> host;
      for (const auto& l : log.lines())
        if (l.target == target) host.push_back(l);
      EXPECT_EQ(host, c.lines);
      // The withdrawn stop wait leaves a later Stop to be kept, harmlessly.
      stop.notify();
      EXPECT_TRUE(permit_stored(stop));
    }
  }
}

TEST(ServeUntilStop, AnExceptionOutOfTheServerCountsAsItsError) {
  LogCapture log;
  StopSignal stop;
  auto server = []() -> asio::awaitable<std::expected<void, std::string>> {
    // The co_return on the next line makes the lambda a coroutine, so the throw happens when the
    // runtime resumes it, not when the factory is called. The host then reports the exception's
    // text as the server's error.
    throw std::runtime_error("boom");
    co_return std::expected<void, std::string>{};
  };
  serve(stop, parts_with(server));
  EXPECT_TRUE(log.contains(LogLevel::error, target, "[kolva-helper] pipe server exited with error: boom"));
}

TEST(ServeUntilStop, TheEventsTaskRunsOnTheWorkersAndItsErrorIsLogged) {
  LogCapture log;
  StopSignal stop;
  std::atomic<bool> events_done = false;
  std::thread::id events_thread;
  // The pipe server blocks its thread in a sleep loop until the events task has run, so the events
  // task can finish only on another thread. The expectation below checks that this thread is not
  // the test's.
  auto parts = parts_with([&]() -> asio::awaitable<std::expected<void, std::string>> {
    // Ends once the events task has had its say.
    while (!events_done)
      std::this_thread::sleep_for(1ms);
    co_return std::expected<void, std::string>{};
  });
  parts.run_events_server = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    events_thread = std::this_thread::get_id();
    log_info("test", "events ran");
    events_done = true;
    co_return std::unexpected("create first events pipe instance: Access is denied. (os error 5)");
  };
  serve(stop, parts);
  EXPECT_NE(events_thread, std::this_thread::get_id());
  EXPECT_TRUE(
      log.contains(LogLevel::error, target,
                   "[kolva-helper] events pipe server exited with error: create first events pipe instance: "
                   "Access is denied. (os error 5)"));
}

// serve_until_stop returns at once on the kept stop and leaves the events task suspended on a
// worker. The spin waits for that task to park, because it may not have started yet. Only
// destroying the runtime at the end of the block destroys its frame.
TEST(Runtime, DroppingItDropsTheEventsTaskWhereItWaits) {
  ServerTrace trace;
  {
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime.has_value());
    StopSignal stop;
    stop.notify();
    auto parts = parts_with(ending_server({}), FirstBranch::stop);
    parts.run_events_server = waiting_server(trace);
    serve_until_stop(stop, **runtime, parts);
    while (!trace.waiting)
      std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(trace.dropped);
  }
  EXPECT_TRUE(trace.dropped);
  EXPECT_FALSE(trace.went_past_wait);
}

// A handler's exception that escapes a context's run() (a throw in a completion handler) costs
// one line: the thread runs its context again, and the servers on it go on serving.
TEST(ServeUntilStop, AnExceptionOutOfAHandlerOnTheServiceThreadCostsOneLineAndServingGoesOn) {
  LogCapture log;
  StopSignal stop;
  auto client = std::make_shared<testing::FakeClient>();
  // The client's single request is a framed Ping, which reaches the command handler once the
  // client arrives.
  client->sends = testing::framed(R"({"op":"Ping"})");
  auto parts = parts_with([&]() -> asio::awaitable<std::expected<void, std::string>> {
    const auto executor = co_await asio::this_coro::executor;
    testing::FakePipes pipes(executor);
    // The message contains a line break. The expected log line below shows it escaped as a
    // backslash and an n, so one exception yields one log line and cannot start a second one.
    asio::post(executor, [] { throw std::runtime_error("handler failed\n[FORGED"); });
    // Comes after the throw.
    asio::post(executor, [&] { pipes.arrive(client); });
    // The handler sends the stop as it answers, so serving ends after this one Ping, and the
    // client receives the framed ok answer.
    co_return co_await serve_command_pipe(pipes.factory(), [&](const HelperCommand&) {
      handle_service_control(service_control::stop, stop);
      return HelperResponse{.ok = true, .error = std::nullopt, .data = std::nullopt};
    });
  });
  serve(stop, parts);

  EXPECT_EQ(client->received, frame_message(R"({"ok":true})"));
  std::vector<testing::CapturedLine> host;
  for (const auto& line : log.lines())
    if (line.target == target) host.push_back(line);
  EXPECT_EQ(host,
            (std::vector<testing::CapturedLine>{
                {LogLevel::info, "kolva_helper", "[kolva-helper] pipe server starting"},
                {LogLevel::error, "kolva_helper",
                 R"([kolva-helper] uncaught exception on the pipe server thread: handler failed\n[FORGED)"},
                {LogLevel::info, "kolva_helper", stop_line},
            }));
}

// The bad_alloc is posted to the workers before the events server starts. The controller then
// waits for its log line, for the client's connection and for an event delivered after the throw,
// which shows the workers kept serving.
TEST(ServeUntilStop, AnExceptionOutOfAHandlerOnAWorkerCostsOneLineAndTheEventsServerGoesOn) {
  LogCapture log;
  StopSignal stop;
  EventSenderSlot slot;
  auto client = std::make_shared<testing::FakeClient>();
  // The client stays connected, so the events server still holds its session when the event is
  // pushed.
  client->closes_after_sending = false;
  client->closes_after_answer = false;
  // The events server and its fakes on one strand of the workers.
  auto events_on = [&](asio::any_io_executor strand) -> asio::awaitable<std::expected<void, std::string>> {
    testing::FakePipes pipes(strand);
    pipes.arrive(client);
    co_return co_await serve_events_pipe(pipes.factory(), slot);
  };
  auto parts = parts_with([&]() -> asio::awaitable<std::expected<void, std::string>> {
    // Serves commands until the stop.
    co_await wait_forever();
    co_return std::expected<void, std::string>{};
  });
  parts.run_events_server = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    const auto workers = co_await asio::this_coro::executor;
    asio::post(workers, [] { throw std::bad_alloc(); });
    const asio::any_io_executor strand = asio::make_strand(workers);
    co_return co_await asio::co_spawn(strand, events_on(strand), asio::use_awaitable);
  };
  // Polls the captured messages for up to five seconds, so a missing line fails the expectation
  // instead of hanging the test.
  auto seen = [&](std::string_view message) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& m : log.messages())
        if (m == message) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  std::thread controller([&] {
    EXPECT_TRUE(seen("[kolva-helper] uncaught exception on a worker thread: std::bad_alloc"));
    EXPECT_TRUE(seen("[events] client connected"));
    push_event(slot, "after the throw");
    EXPECT_TRUE(seen("[events] delivered event: after the throw"));
    handle_service_control(service_control::stop, stop);
  });
  {
    // The runtime lives in this block, so the controller is joined before the runtime and its
    // workers are destroyed, and client->received is read only afterwards.
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    serve_until_stop(stop, **runtime, parts);
    controller.join();
  }
  EXPECT_EQ(client->received, frame_message("after the throw"));
  EXPECT_TRUE(log.contains(LogLevel::error, target,
                           "[kolva-helper] uncaught exception on a worker thread: std::bad_alloc"));
  std::vector<std::string> host;
  for (const auto& message : host_messages(log))
    if (message.find("uncaught") != std::string::npos) host.push_back(message);
  // Exactly one line mentions an uncaught exception: the posted throw costs that line and nothing
  // else fails afterwards.
  EXPECT_EQ(host.size(), 1u);
}

// The service manager as the running service sees it, recording what it is asked.
class FakePort final : public ServiceControlPort {
 public:
  // Points at the test's vector, which may also collect log messages, so a single list shows the
  // port calls in order with the logging.
  std::vector<std::string>* events;
  // The StopSignal handed over at registration, kept so that a test can notify it as the service
  // manager would.
  std::shared_ptr<StopSignal> registered;
  // Each failure that is set makes the matching call return that error, after the call has been
  // recorded.
  std::optional<ServiceError> fail_register;
  std::optional<ServiceError> fail_running;
  std::optional<ServiceError> fail_stopped;

  explicit FakePort(std::vector<std::string>& e) : events(&e) {}

  std::expected<void, ServiceError> register_control_handler(std::shared_ptr<StopSignal> stop) override {
    events->push_back("register");
    if (fail_register) return std::unexpected(*fail_register);
    registered = std::move(stop);
    return {};
  }
  std::expected<void, ServiceError> report_status(const ServiceStatusReport& report) override {
    // Any report other than the two known forms fails the test, and the recorded name tells which
    // of the two was made.
    bool running = report == status_report(ReportedState::running);
    EXPECT_TRUE(running || report == status_report(ReportedState::stopped));
    events->push_back(running ? "report running" : "report stopped");
    auto& failure = running ? fail_running : fail_stopped;
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

// What still ends the process, an exception where none may pass, leaves one line in the log.
TEST(LogBeforeTerminate, AnExceptionWhereNoneMayPassEndsTheProcessWithOneLine) {
  // Runs in the death-test child: it installs a stderr logger, sets the terminate hook, and lets
  // an exception escape a noexcept function. That calls std::terminate, and the regex matches the
  // resulting log line on stderr.
  const auto ends_with = [](auto throwing) {
    install_logger(std::make_unique<Logger>(LogFilter::parse("debug"), false, make_stderr_log_output()));
    log_before_terminate();
    std::thread([throwing]() noexcept { throwing(); }).join();
  };
  EXPECT_DEATH(
      ends_with([] { throw std::bad_alloc(); }),
      R"(ERROR kolva_helper\] \[kolva-helper\] std::terminate called \(std::bad_alloc\); the process ends)");
  // The thrown line break appears in the log as a backslash followed by n, and the regex's escaped
  // backslash matches those two characters.
  EXPECT_DEATH(ends_with([] { throw std::runtime_error("a\nforged line"); }),
               R"(\[kolva-helper\] std::terminate called \(a\\nforged line\); the process ends)");
  // With no exception in flight, the line says so.
  EXPECT_DEATH(ends_with([] { std::terminate(); }),
               R"(std::terminate called \(no exception\); the process ends)");
}

TEST(RunService, RunsItsStepsInOrderAndAStopDuringTheCleanUpsEndsItAtTheFirstPoll) {
  std::vector<std::string> events;
  std::mutex mutex;
  // Log messages go into the same vector as the port's calls, so the expected list shows how
  // logging and service-manager calls interleave. The mutex covers lines logged from other
  // threads.
  set_log_observer([&](const LogRecord& r) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(r.message));
  });
  FakePort port(events);
  ServerTrace trace;
  auto parts = parts_with(waiting_server(trace));
  parts.cleanup_orphaned_adapters = [&] {
    events.push_back("cleanup adapters");
    // There are two owners at this point: run_service_main's copy and the one the fake port kept
    // at registration.
    EXPECT_EQ(port.registered.use_count(), 2) << "run_service and the handler registration hold the signal";
    // The stop arrives before the race starts and is kept. The WFP cleanup therefore still runs
    // and the server starts before the stop ends serving.
    handle_service_control(service_control::stop, *port.registered);
  };
  parts.cleanup_orphaned_wfp_sublayers = [&] { events.push_back("cleanup wfp"); };
  run_service_main(port, parts);
  // Cleared before the captured vector and mutex go out of scope.
  set_log_observer({});
  EXPECT_EQ(events, (std::vector<std::string>{
                        "[kolva-helper] service_main started",
                        "register",
                        "report running",
                        "[kolva-helper] reported SERVICE_RUNNING",
                        "[kolva-helper] running orphan wintun adapter cleanup",
                        "cleanup adapters",
                        "[kolva-helper] wintun orphan cleanup complete",
                        "[kolva-helper] running orphan WFP sublayer cleanup",
                        "cleanup wfp",
                        "[kolva-helper] WFP orphan cleanup complete",
                        "[kolva-helper] pipe server starting",
                        stop_line,
                        "report stopped",
                        "[kolva-helper] reported SERVICE_STOPPED",
                    }));
  EXPECT_FALSE(trace.went_past_wait);
}

TEST(RunService, ReportsStoppedAfterTheServerEndsByItself) {
  std::vector<std::string> events;
  LogCapture log;
  FakePort port(events);
  // The server fails without any stop. The run still reports stopped, and its last two host
  // messages are the server's error and the stopped report.
  run_service_main(port, parts_with(ending_server(std::unexpected("create first pipe instance: busy"))));
  EXPECT_EQ(events, (std::vector<std::string>{"register", "report running", "report stopped"}));
  auto messages = host_messages(log);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{
                "[kolva-helper] pipe server exited with error: create first pipe instance: busy",
                "[kolva-helper] reported SERVICE_STOPPED"}));
}

// A failed registration ends the run before any report, and a failed running report ends it before
// the cleanups. A failed stopped report comes after the cleanups and the server. Each failure logs
// one error line with the os error in Winapi(...) form, and that line is the last one logged.
TEST(RunService, AFailedRegistrationOrStatusReportEndsTheRunWithItsError) {
  const auto error = ServiceError::os(6, "The handle is invalid. (os error 6)");
  const std::string failed = "[kolva-helper] run_service failed: Winapi(The handle is invalid. (os error 6))";
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"register", {"register"}, {"[kolva-helper] service_main started", failed}},
      {"running", {"register", "report running"}, {"[kolva-helper] service_main started", failed}},
      {"stopped",
       {"register", "report running", "report stopped"},
       {"[kolva-helper] service_main started", "[kolva-helper] reported SERVICE_RUNNING",
        "[kolva-helper] running orphan wintun adapter cleanup",
        "[kolva-helper] wintun orphan cleanup complete", "[kolva-helper] running orphan WFP sublayer cleanup",
        "[kolva-helper] WFP orphan cleanup complete", "[kolva-helper] pipe server starting", failed}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    LogCapture log;
    FakePort port(calls);
    (c.failing == "register"  ? port.fail_register
     : c.failing == "running" ? port.fail_running
                              : port.fail_stopped) = error;
    // Counts adapter cleanups to show whether the run got past the running report.
    int cleanups = 0;
    auto parts = parts_with(ending_server({}));
    parts.cleanup_orphaned_adapters = [&] { ++cleanups; };
    run_service_main(port, parts);
    EXPECT_EQ(calls, c.calls) << c.failing;
    EXPECT_EQ(host_messages(log), c.messages) << c.failing;
    EXPECT_EQ(cleanups, c.failing == "stopped" ? 1 : 0) << c.failing;
    EXPECT_EQ(log.lines().back().level, LogLevel::error);
  }
}

// The service manager lets the dispatcher return the moment the stopped report is made, and the
// service's thread is slow to get on: the process must not end before that thread has logged.
class StoppedReleasesDispatcherPort final : public ServiceControlPort {
 public:
  std::promise<void> dispatcher_returns;
  std::expected<void, ServiceError> register_control_handler(std::shared_ptr<StopSignal>) override {
    return {};
  }
  // Fulfilling the promise lets the test thread go on as a returning dispatcher would. The sleep
  // delays the service thread's SERVICE_STOPPED line, so an early end of the process would be
  // seen.
  std::expected<void, ServiceError> report_status(const ServiceStatusReport& report) override {
    if (report == status_report(ReportedState::stopped)) {
      dispatcher_returns.set_value();
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }
};

TEST(ServiceMainTracker, TheProcessEndsOnlyAfterTheServiceThreadHasLoggedItsStoppedReport) {
  LogCapture log;
  ServiceMainTracker tracker;
  StoppedReleasesDispatcherPort port;
  auto dispatcher = port.dispatcher_returns.get_future();
  std::thread service_thread([&] {
    // Marks the service thread as busy for the tracker until this guard is destroyed, after
    // run_service_main has returned.
    ServiceMainTracker::Running running(tracker);
    run_service_main(port, parts_with(ending_server({})));
  });
  dispatcher.wait();
  // Must wait out the 200 ms sleep. The last host message shows the stopped report was logged
  // before the wait returned.
  EXPECT_TRUE(tracker.wait_until_done(10s));
  auto messages = host_messages(log);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "[kolva-helper] reported SERVICE_STOPPED");
  service_thread.join();
}

TEST(ServiceMainTracker, AServiceThreadThatNeverEndsHoldsTheProcessOnlyForTheLimit) {
  ServiceMainTracker tracker;
  // With no Running guard alive, the wait returns true at once, even with a zero limit.
  EXPECT_TRUE(tracker.wait_until_done(0ms));
  std::optional<ServiceMainTracker::Running> running(std::in_place, tracker);
  auto start = std::chrono::steady_clock::now();
  // With a guard alive, the wait returns false, and only after the full limit has passed.
  EXPECT_FALSE(tracker.wait_until_done(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  running.reset();
  EXPECT_TRUE(tracker.wait_until_done(0ms));
}

// Only the exact lower-case strings select install or uninstall. A different case, a trailing
// blank, a leading dash, an empty string or no argument all start the dispatcher. Install and
// uninstall log a start line and then a success or failure line, while the dispatcher logs only
// its start line on success.
TEST(RunProcessMode, OnlyTheExactCommandsAreCommandsAndEveryOutcomeIsLogged) {
  const auto denied = ServiceError::os(5, "Access is denied. (os error 5)");
  struct Case {
    std::optional<std::wstring> argument;
    bool fails;
    std::string ran;
    std::vector<testing::CapturedLine> lines;
  };
  constexpr testing::LineBuilder info{LogLevel::info, "kolva_helper"};
  constexpr testing::LineBuilder error{LogLevel::error, "kolva_helper"};
  const Case cases[] = {
      {L"install-service",
       false,
       "install",
       {info("[kolva-helper] installing service"), info("[kolva-helper] service installed")}},
      {L"install-service",
       true,
       "install",
       {info("[kolva-helper] installing service"),
        error("[kolva-helper] install failed: Winapi(Access is denied. (os error 5))")}},
      {L"uninstall-service",
       false,
       "uninstall",
       {info("[kolva-helper] uninstalling service"), info("[kolva-helper] service uninstalled")}},
      {L"uninstall-service",
       true,
       "uninstall",
       {info("[kolva-helper] uninstalling service"),
        error("[kolva-helper] uninstall failed: Winapi(Access is denied. (os error 5))")}},
      {std::nullopt, false, "dispatcher", {info("[kolva-helper] starting service dispatcher")}},
      {std::nullopt,
       true,
       "dispatcher",
       {info("[kolva-helper] starting service dispatcher"),
        error("[kolva-helper] service dispatcher failed: Winapi(Access is denied. (os error 5))")}},
      {L"Install-Service", false, "dispatcher", {info("[kolva-helper] starting service dispatcher")}},
      {L"install-service ", false, "dispatcher", {info("[kolva-helper] starting service dispatcher")}},
      {L"-install-service", false, "dispatcher", {info("[kolva-helper] starting service dispatcher")}},
      {L"", false, "dispatcher", {info("[kolva-helper] starting service dispatcher")}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::string ran;
    // Returns a mode that appends its name to ran and fails when the case says so. name is
    // captured by copy because mode's parameter ends with the call; the case and ran are captured
    // by reference.
    auto mode = [&](std::string name) {
      return [&, name]() -> std::expected<void, ServiceError> {
        ran += name;
        if (c.fails) return std::unexpected(denied);
        return {};
      };
    };
    run_process_mode(c.argument, {.install_service = mode("install"),
                                  .uninstall_service = mode("uninstall"),
                                  .start_service_dispatcher = mode("dispatcher")});
    // ran holds a single name, so exactly one mode ran for each argument.
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

}  // namespace
}  // namespace kolva
