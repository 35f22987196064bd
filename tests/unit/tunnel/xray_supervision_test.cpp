/*
 * Tests for supervising the xray child process: a watcher that waits on the process and either
 * reports its end to a client callback or, if the pid was marked as an expected exit, only logs
 * it; a locked set of such marks; and a slot that holds the Job Object for xray. A fake platform
 * records each handle call as text and numbers its handles, so tests compare call sequences and
 * still-open handles, and a log capture compares emitted lines. Locks are broken by throwing
 * inside them, and tests check that a broken lock falls back to reporting every end or to closing
 * each new job.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/fake_process_runner.hpp"
#include "support/log_capture.hpp"
#include "tunnel/fake_xray_platform.hpp"
#include "tunnel/xray_supervision.hpp"

namespace kolva {
namespace {

using testing::CapturedLine;
using ::testing::ElementsAre;
using testing::FakeProcessRunner;
using testing::FakeXrayPlatform;
using ::testing::IsEmpty;
using testing::LogCapture;

// Log target that the warn and info builders put on every expected line.
constexpr std::string_view kTarget = "kolva_helper_lib::tun_ctrl::windows_impl";
constexpr std::uint32_t kPid = 4242;

constexpr testing::LineBuilder warn{LogLevel::warn, kTarget};
constexpr testing::LineBuilder info{LogLevel::info, kTarget};

// Reads the marks under the set's own lock and copies the answer out, because with_lock only hands
// the set to the callback.
bool holds(ExpectedExits& exits, std::uint32_t pid) {
  bool found = false;
  exits.with_lock([&](const std::unordered_set<std::uint32_t>& ids) { found = ids.contains(pid); });
  return found;
}

// Peeks at the job's native handle without taking it, so the slot is left as it was.
std::optional<NativeHandle> held_job(XrayJobSlot& slot) {
  std::optional<NativeHandle> held;
  slot.with_lock([&](const std::optional<JobObject>& job) {
    if (job) held = job->native();
  });
  return held;
}

// What the watcher reported, as one comparable text.
std::string reported(std::int32_t code, std::uint32_t pid) {
  // For example, code -1 and pid 4242 give "code=-1 pid=4242".
  return "code=" + std::to_string(code) + " pid=" + std::to_string(pid);
}

// Throws from inside with_lock to leave the lock broken. Later tests rely on a broken
// ExpectedExits ignoring new marks and a broken slot giving nothing back.
template <typename T>
void break_lock(BreakableLock<T>& lock) {
  EXPECT_THROW(lock.with_lock([](T&) { throw std::runtime_error("failed while holding the lock"); }),
               std::runtime_error);
}

// Here the watcher runs on the calling thread, and its sink appends the reported text to events.
class WatcherTest : public ::testing::Test {
 protected:
  void run_watcher(std::uint32_t pid = kPid) {
    watcher(
        platform, exits,
        [this](std::int32_t code, std::uint32_t pid) { events.push_back(reported(code, pid)); }, pid);
  }
  FakeXrayPlatform platform;
  ExpectedExits exits;
  std::vector<std::string> events;
  LogCapture log;
};

TEST_F(WatcherTest, UnexpectedEndLogsTheCodeUnsignedAndSendsItSigned) {
  // Each case pairs an exit code with how it is logged and how it is sent. The log shows it
  // unsigned; the event gets the same bits as signed. So 0xC0000005 is logged as 3221225477 and
  // sent as -1073741819, and 0xFFFFFFFF as -1.
  struct Case {
    std::uint32_t code;
    std::string logged;
    std::string event;
  };
  for (const Case& c : std::vector<Case>{
           {1, "1", "code=1 pid=4242"},
           {0, "0", "code=0 pid=4242"},
           {0xC0000005, "3221225477", "code=-1073741819 pid=4242"},
           {0xFFFFFFFF, "4294967295", "code=-1 pid=4242"},
       }) {
    SCOPED_TRACE(c.code);
    // A fresh fake per case, so its call list starts empty and its watch handle is 0x100 each
    // time.
    FakeXrayPlatform fresh;
    fresh.exit_code = c.code;
    events.clear();
    log.clear();
    watcher(
        fresh, exits, [this](std::int32_t code, std::uint32_t pid) { events.push_back(reported(code, pid)); },
        kPid);
    EXPECT_THAT(events, ElementsAre(c.event));
    EXPECT_THAT(log.lines(), ElementsAre(warn("[tun_ctrl] watcher: xray pid=4242 died unexpectedly (code=" +
                                              c.logged + "); notifying client")));
    // The watch handle is opened, waited on, read and closed in that order.
    EXPECT_THAT(fresh.calls(),
                ElementsAre("open_process_for_watch 4242", "wait 0x100", "exit_code 0x100", "close 0x100"));
  }
}

// Only the mark for the pid that ended is removed; the mark for 7 stays.
TEST_F(WatcherTest, ExpectedEndIsLoggedWithoutEventAndTheMarkIsTaken) {
  mark_expected_exit(exits, kPid);
  mark_expected_exit(exits, 7);
  platform.exit_code = 1;
  run_watcher();
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(log.lines(),
              ElementsAre(info("[tun_ctrl] watcher: xray pid=4242 exited as expected (TunDown); no event")));
  EXPECT_FALSE(holds(exits, kPid));
  EXPECT_TRUE(holds(exits, 7));
  // The watch handle is closed on the expected path too.
  EXPECT_THAT(platform.open_handles(), IsEmpty());

  // The mark was used up: a later end of a process with the same id is reported.
  run_watcher();
  EXPECT_EQ(events.size(), 1u);
}

// If the process cannot be opened, the watcher returns before any wait. It never reaches the point
// where a mark is taken, so the mark stays.
TEST_F(WatcherTest, ProcessThatCannotBeOpenedIsNotMonitoredAndItsMarkStays) {
  platform.open_watch_error = "The parameter is incorrect. (os error 87)";
  mark_expected_exit(exits, kPid);
  run_watcher();
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(log.lines(),
              ElementsAre(warn("[tun_ctrl] watcher: OpenProcess(pid=4242) failed: The parameter is "
                               "incorrect. (os error 87); no liveness monitoring")));
  EXPECT_THAT(platform.calls(), ElementsAre("open_process_for_watch 4242"));
  EXPECT_TRUE(holds(exits, kPid));
}

TEST_F(WatcherTest, FailedWaitIsWarnedAndTheProcessTakenAsEnded) {
  // A wait result the watcher does not accept is warned with its decimal value. The watcher then
  // goes on as if the process had ended and reads whatever exit code there is.
  platform.wait_result = 0xFFFFFFFF;
  platform.exit_code = 259;  // still running
  run_watcher();
  EXPECT_THAT(
      log.lines(),
      ElementsAre(warn("[tun_ctrl] watcher: WaitForSingleObject(pid=4242) returned WAIT_EVENT(4294967295)"),
                  warn("[tun_ctrl] watcher: xray pid=4242 died unexpectedly (code=259); notifying client")));
  EXPECT_THAT(events, ElementsAre("code=259 pid=4242"));

  // A marked process is still taken as stopped by the service.
  events.clear();
  log.clear();
  // A second rejected result, to show the mark is still honoured after a warned wait.
  platform.wait_result = 0x102;
  mark_expected_exit(exits, kPid);
  run_watcher();
  EXPECT_THAT(log.lines(),
              ElementsAre(warn("[tun_ctrl] watcher: WaitForSingleObject(pid=4242) returned WAIT_EVENT(258)"),
                          info("[tun_ctrl] watcher: xray pid=4242 exited as expected (TunDown); no event")));
  EXPECT_THAT(events, IsEmpty());
}

TEST_F(WatcherTest, UnreadableExitCodeCountsAsZeroWithoutALine) {
  // No exit code can be read: it is reported as 0 and no extra warning is logged.
  platform.exit_code = std::nullopt;
  run_watcher();
  EXPECT_THAT(
      log.lines(),
      ElementsAre(warn("[tun_ctrl] watcher: xray pid=4242 died unexpectedly (code=0); notifying client")));
  EXPECT_THAT(events, ElementsAre("code=0 pid=4242"));
  EXPECT_THAT(platform.open_handles(), IsEmpty());
}

// The pid was marked before the lock broke, yet its end is still reported. A broken set therefore
// counts as holding no marks.
TEST_F(WatcherTest, BrokenLockOfExpectedExitsReportsEveryEnd) {
  mark_expected_exit(exits, kPid);
  break_lock(exits);
  mark_expected_exit(exits, 7);  // adds nothing
  EXPECT_FALSE(take_expected_exit(exits, 7));
  run_watcher();
  EXPECT_THAT(events, ElementsAre("code=0 pid=4242"));
  EXPECT_THAT(log.messages(),
              ElementsAre("[tun_ctrl] watcher: xray pid=4242 died unexpectedly (code=0); notifying client"));
}

// Marks form a set: marking twice and then taking once leaves nothing to take.
TEST(ExpectedExits, TakingAnIdThatWasNeverMarkedYieldsFalseAndMarkingTwiceIsOneMark) {
  ExpectedExits exits;
  EXPECT_FALSE(take_expected_exit(exits, 1));
  mark_expected_exit(exits, 1);
  mark_expected_exit(exits, 1);
  EXPECT_TRUE(take_expected_exit(exits, 1));
  EXPECT_FALSE(take_expected_exit(exits, 1));
}

// The watcher of a new process must not be silenced by a mark that a tear-down left for an earlier
// process which had the same id and whose end had already been reported.
TEST(StartWatcher, StaleMarkOfAnEarlierProcessWithTheSameIdDoesNotHideTheEnd) {
  // Static so they outlive the test body, since start_watcher's thread may still be running when
  // the wait below gives up.
  static FakeXrayPlatform platform;
  static ExpectedExits exits;
  platform.exit_code = 3;
  // This mark comes before start_watcher and must not turn the end of the new process into an
  // expected one.
  mark_expected_exit(exits, kPid);
  // Shared so the sink can be copied into the thread while the test keeps the future; set_value
  // runs once, for the one end reported.
  auto delivered = std::make_shared<std::promise<std::string>>();
  LogCapture log;
  start_watcher(
      platform, exits,
      [delivered](std::int32_t code, std::uint32_t pid) { delivered->set_value(reported(code, pid)); }, kPid);
  auto event = delivered->get_future();
  // The 30-second bound makes a hung watcher fail the test instead of blocking it.
  ASSERT_EQ(event.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(event.get(), "code=3 pid=4242");
  EXPECT_THAT(log.messages(),
              ElementsAre("[tun_ctrl] watcher: xray pid=4242 died unexpectedly (code=3); notifying client"));
}

// Running out of memory while the end is reported must end that watcher thread, not the service.
TEST(StartWatcher, FailureWhileReportingEndsOnlyTheWatcherThread) {
  static FakeXrayPlatform platform;
  static ExpectedExits exits;
  // Set once the thread has let go of its sink, which it does only when it ends normally.
  struct ThreadEnded {
    std::promise<void> ended;
    ~ThreadEnded() { ended.set_value(); }
  };
  auto ended = std::make_shared<ThreadEnded>();
  auto finished = ended->ended.get_future();
  LogCapture log;
  // The sink throws bad_alloc. The test passes only if the thread catches the throw and then
  // destroys the sink, so the promise is fulfilled.
  start_watcher(
      platform, exits, [ended = std::move(ended)](std::int32_t, std::uint32_t) { throw std::bad_alloc(); },
      kPid + 1);
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// new_job wraps a fresh fake handle; the fake numbers job handles 0x700, 0x701 and so on.
class JobSlotTest : public ::testing::Test {
 protected:
  JobObject new_job() { return JobObject(platform, *platform.create_job()); }
  FakeXrayPlatform platform;
  XrayJobSlot slot;
  LogCapture log;
};

// The second store closes 0x700 and keeps 0x701. Taking moves ownership out, and dropping the
// taken job closes 0x701.
TEST_F(JobSlotTest, StoringReplacesAndClosesTheEarlierJobAndTakingEmptiesTheSlot) {
  EXPECT_EQ(take_xray_job(slot), std::nullopt);
  store_xray_job(slot, new_job());
  store_xray_job(slot, new_job());
  EXPECT_EQ(held_job(slot), 0x701u);
  EXPECT_EQ(platform.open_handles(), std::set<NativeHandle>{0x701});

  auto taken = take_xray_job(slot);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->native(), 0x701u);
  EXPECT_EQ(held_job(slot), std::nullopt);
  EXPECT_EQ(take_xray_job(slot), std::nullopt);
  taken.reset();
  EXPECT_THAT(platform.open_handles(), IsEmpty());
  EXPECT_THAT(platform.calls(), ElementsAre("create_job", "create_job", "close 0x700", "close 0x701"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Closing the old job throws during the replace. The error reaches the caller, the incoming job is
// closed as well, and the slot stays broken. Every later store then closes its job at once, and
// take gives nullopt.
TEST_F(JobSlotTest, FailingCloseOfTheEarlierJobBreaksTheSlotForGood) {
  store_xray_job(slot, new_job());
  platform.throw_on_next_job_close = true;
  EXPECT_THROW(store_xray_job(slot, new_job()), std::runtime_error);
  EXPECT_THAT(platform.open_handles(), IsEmpty());  // the new job did not outlive the failure

  store_xray_job(slot, new_job());  // closed at once: this ends the xray just started
  EXPECT_THAT(platform.open_handles(), IsEmpty());
  EXPECT_EQ(take_xray_job(slot), std::nullopt);
}

// A broken slot keeps 0x700 open for good, gives nothing to take, and closes the newcomer 0x701.
TEST_F(JobSlotTest, BrokenSlotKeepsItsJobOpenAndClosesEachNewOne) {
  store_xray_job(slot, new_job());
  break_lock(slot);
  EXPECT_EQ(take_xray_job(slot), std::nullopt);
  store_xray_job(slot, new_job());
  EXPECT_EQ(platform.open_handles(), std::set<NativeHandle>{0x700});
  EXPECT_THAT(platform.calls(), ElementsAre("create_job", "create_job", "close 0x701"));
}

// Checks the order kill_xray needs: mark the pid, run taskkill while the job is still held, then
// close the job. The mark is left for the watcher to take.
TEST_F(JobSlotTest, KillMarksThenRunsTaskkillThenClosesTheJob) {
  struct Seen {
    bool marked;
    std::optional<NativeHandle> job;
  };
  std::optional<Seen> seen;
  ExpectedExits exits;
  // Wraps the fake runner to capture the mark and the slot at the moment taskkill runs.
  struct Runner final : ProcessRunner {
    std::function<void()> on_run;
    FakeProcessRunner inner;
    std::expected<ProcessOutput, std::string> run(std::string_view program,
                                                  const std::vector<std::string>& arguments) override {
      on_run();
      return inner.run(program, arguments);
    }
  } runner;
  runner.on_run = [&] { seen = Seen{holds(exits, kPid), held_job(slot)}; };
  // taskkill fails to launch; the job is still closed and nothing is logged.
  runner.inner.outcomes.push_back(std::unexpected(std::string("The system cannot find the file specified.")));
  store_xray_job(slot, new_job());
  std::optional<bool> marked_at_job_close;
  platform.on_close = [&](NativeHandle) { marked_at_job_close = holds(exits, kPid); };

  kill_xray(runner, exits, slot, kPid);

  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->marked);
  EXPECT_EQ(marked_at_job_close, true);
  EXPECT_EQ(seen->job, 0x700u);  // still open while taskkill runs
  ASSERT_EQ(runner.inner.calls.size(), 1u);
  EXPECT_EQ(runner.inner.calls[0].program, "taskkill");
  EXPECT_THAT(runner.inner.calls[0].arguments, ElementsAre("/F", "/PID", "4242"));
  EXPECT_THAT(platform.calls(), ElementsAre("create_job", "close 0x700"));
  EXPECT_EQ(held_job(slot), std::nullopt);
  EXPECT_TRUE(holds(exits, kPid));  // for the watcher to take
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(JobSlotTest, KillWithAnEmptySlotClosesNothingWhateverTaskkillAnswers) {
  ExpectedExits exits;
  FakeProcessRunner runner;
  // taskkill exits with 128 and an error text. With an empty slot nothing is closed, the pid is
  // still marked, and the failure is not logged.
  runner.outcomes.push_back(ProcessOutput{128, "", "ERROR: The process \"7\" not found.\r\n"});
  kill_xray(runner, exits, slot, 7);
  EXPECT_THAT(platform.calls(), IsEmpty());
  EXPECT_TRUE(holds(exits, 7));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// The job is limited to kill-on-close right after creation. If limiting fails, the handle is
// closed before the prefixed error is returned.
TEST_F(JobSlotTest, JobIsCreatedWithKillOnCloseOrClosedWhenItCannotBeLimited) {
  auto job = create_xray_job(platform);
  ASSERT_TRUE(job);
  EXPECT_THAT(platform.calls(), ElementsAre("create_job", "limit_job_to_kill_on_close 0x700"));
  job->close();

  platform.clear_calls();
  platform.limit_job_error = "Access is denied. (os error 5)";
  EXPECT_EQ(
      create_xray_job(platform),
      std::unexpected(std::string(
          "tun_ctrl: create Job Object: SetInformationJobObject failed: Access is denied. (os error 5)")));
  EXPECT_THAT(platform.calls(), ElementsAre("create_job", "limit_job_to_kill_on_close 0x701", "close 0x701"));

  platform.create_job_error = "Not enough quota is available to process this command. (os error 1816)";
  EXPECT_EQ(create_xray_job(platform),
            std::unexpected(std::string("tun_ctrl: create Job Object: CreateJobObjectW "
                                        "failed: Not enough quota is available to process "
                                        "this command. (os error 1816)")));
  EXPECT_THAT(platform.open_handles(), IsEmpty());
}

// The process handle 0x200 is closed after the assign. Since only 0x700 stays open at the end,
// both failure paths leave no process handle open either.
TEST_F(JobSlotTest, AssigningOpensTheProcessAndAlwaysClosesItsHandle) {
  JobObject job = new_job();
  ASSERT_TRUE(assign_to_job(platform, job, kPid));
  EXPECT_THAT(platform.calls(), ElementsAre("create_job", "open_process_all_access 4242",
                                            "assign_process_to_job 0x700 0x200", "close 0x200"));

  platform.assign_error = "Access is denied. (os error 5)";
  EXPECT_EQ(
      assign_to_job(platform, job, kPid),
      std::unexpected(std::string("tun_ctrl: assign_process: AssignProcessToJobObject failed: Access is "
                                  "denied. (os error 5)")));
  platform.open_all_access_error = "The parameter is incorrect. (os error 87)";
  EXPECT_EQ(
      assign_to_job(platform, job, kPid),
      std::unexpected(std::string("tun_ctrl: OpenProcess(4242): The parameter is incorrect. (os error 87)")));
  EXPECT_EQ(platform.open_handles(), std::set<NativeHandle>{0x700});
}

// On success the job is stored and an info line is logged. On an assign or create failure only a
// warning is logged. The slot keeps 0x700, and the job made for pid 5 is closed rather than
// stored.
TEST_F(JobSlotTest, BindingStoresTheJobOrWarnsAndKeepsWhatTheSlotHeld) {
  bind_xray_to_job(platform, slot, kPid);
  EXPECT_EQ(held_job(slot), 0x700u);
  EXPECT_THAT(log.lines(),
              ElementsAre(info("[tun_ctrl] xray pid=4242 assigned to Job Object (KILL_ON_JOB_CLOSE)")));

  log.clear();
  platform.assign_error = "Access is denied. (os error 5)";
  bind_xray_to_job(platform, slot, 5);
  EXPECT_THAT(log.lines(),
              ElementsAre(warn("[tun_ctrl] Job Object assign failed (pid=5): tun_ctrl: assign_process: "
                               "AssignProcessToJobObject failed: Access is denied. (os error 5); will "
                               "kill by PID on tun_down")));

  log.clear();
  platform.create_job_error = "Access is denied. (os error 5)";
  bind_xray_to_job(platform, slot, 6);
  EXPECT_THAT(log.lines(),
              ElementsAre(warn("[tun_ctrl] create Job Object failed: tun_ctrl: create Job Object: "
                               "CreateJobObjectW failed: Access is denied. (os error 5); will kill by "
                               "PID on tun_down")));
  EXPECT_EQ(held_job(slot), 0x700u);
  EXPECT_EQ(platform.open_handles(), std::set<NativeHandle>{0x700});
}

}  // namespace
}  // namespace kolva
