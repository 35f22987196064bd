#include "tunnel/xray_supervision.hpp"

#include <bit>
#include <exception>
#include <thread>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace kolva {
namespace {

constexpr const char* kTarget = TUN_CTRL_WINDOWS_LOG_TARGET;

// Every text that supervision logs or returns.
namespace text {
constexpr char open_failed[] = "[tun_ctrl] watcher: OpenProcess(pid={}) failed: {}; no liveness monitoring";
constexpr char wait_returned[] = "[tun_ctrl] watcher: WaitForSingleObject(pid={}) returned WAIT_EVENT({})";
constexpr char exited_as_expected[] =
    "[tun_ctrl] watcher: xray pid={} exited as expected (TunDown); no event";
constexpr char died_unexpectedly[] =
    "[tun_ctrl] watcher: xray pid={} died unexpectedly (code={}); notifying client";
constexpr char thread_failed[] =
    "[tun_ctrl] watcher: could not start the watcher thread for xray pid={}: {}; no liveness monitoring";

constexpr char create_job_failed[] = "tun_ctrl: create Job Object: CreateJobObjectW failed: {}";
constexpr char limit_job_failed[] = "tun_ctrl: create Job Object: SetInformationJobObject failed: {}";
constexpr char open_process_failed[] = "tun_ctrl: OpenProcess({}): {}";
constexpr char assign_failed[] = "tun_ctrl: assign_process: AssignProcessToJobObject failed: {}";
constexpr char job_create_warning[] = "[tun_ctrl] create Job Object failed: {}; will kill by PID on tun_down";
constexpr char job_assign_warning[] =
    "[tun_ctrl] Job Object assign failed (pid={}): {}; will kill by PID on tun_down";
constexpr char job_assigned[] = "[tun_ctrl] xray pid={} assigned to Job Object (KILL_ON_JOB_CLOSE)";
}  // namespace text

constexpr std::uint32_t kWaitObject0 = 0;

}  // namespace

// Never destroyed. Closed by a destructor at exit, the job would end xray while the process still
// tears down, and its watcher would wake to report that end into state being destroyed; left
// alone, the job is closed by the system once every thread of the service has stopped.
XrayJobSlot& XRAY_JOB() {
  static XrayJobSlot& slot = *new XrayJobSlot();
  return slot;
}

// Never destroyed: watcher threads may look ids up until the process ends.
ExpectedExits& EXPECTED_EXITS() {
  static ExpectedExits& exits = *new ExpectedExits();
  return exits;
}

void store_xray_job(XrayJobSlot& slot, JobObject job) {
  const bool stored = slot.with_lock([&](std::optional<JobObject>& held) {
    if (held) held->close();
    held = std::move(job);
  });
  if (!stored) job.close();
}

std::optional<JobObject> take_xray_job(XrayJobSlot& slot) {
  std::optional<JobObject> taken;
  slot.with_lock([&](std::optional<JobObject>& held) {
    if (!held) return;
    taken.emplace(std::move(*held));
    held.reset();
  });
  return taken;
}

void mark_expected_exit(ExpectedExits& exits, std::uint32_t pid) {
  exits.with_lock([&](std::unordered_set<std::uint32_t>& ids) { ids.insert(pid); });
}

bool take_expected_exit(ExpectedExits& exits, std::uint32_t pid) {
  bool found = false;
  exits.with_lock([&](std::unordered_set<std::uint32_t>& ids) { found = ids.erase(pid) != 0; });
  return found;
}

std::expected<JobObject, std::string> create_xray_job(XrayPlatform& platform) {
  auto created = platform.create_job();
  if (!created) return std::unexpected(fmt::format(text::create_job_failed, created.error()));
  JobObject job(platform, *created);
  if (auto limited = platform.limit_job_to_kill_on_close(job.native()); !limited)
    return std::unexpected(fmt::format(text::limit_job_failed, limited.error()));
  return job;
}

std::expected<void, std::string> assign_to_job(XrayPlatform& platform, const JobObject& job,
                                               std::uint32_t pid) {
  auto opened = platform.open_process_all_access(pid);
  if (!opened) return std::unexpected(fmt::format(text::open_process_failed, pid, opened.error()));
  const XrayHandle process(*opened, {&platform});
  if (auto assigned = platform.assign_process_to_job(job.native(), process.get()); !assigned)
    return std::unexpected(fmt::format(text::assign_failed, assigned.error()));
  return {};
}

void bind_xray_to_job(XrayPlatform& platform, XrayJobSlot& slot, std::uint32_t pid) {
  auto job = create_xray_job(platform);
  if (!job) {
    log_warn(kTarget, text::job_create_warning, job.error());
    return;
  }
  if (auto assigned = assign_to_job(platform, *job, pid); !assigned) {
    log_warn(kTarget, text::job_assign_warning, pid, assigned.error());
    return;
  }
  log_info(kTarget, text::job_assigned, pid);
  store_xray_job(slot, std::move(*job));
}

void watcher(XrayPlatform& platform, ExpectedExits& exits, const XrayExitSink& sink, std::uint32_t pid) {
  auto opened = platform.open_process_for_watch(pid);
  if (!opened) {
    log_warn(kTarget, text::open_failed, pid, opened.error());
    return;
  }
  std::uint32_t code = 0;
  bool expected = false;
  {
    // The handle is held until the id has been looked up: while it is open the system cannot give
    // the id to a new process, whose start would drop this process's mark.
    const XrayHandle process(*opened, {&platform});
    if (const std::uint32_t waited = platform.wait_for_process(process.get()); waited != kWaitObject0)
      log_warn(kTarget, text::wait_returned, pid, waited);
    code = platform.process_exit_code(process.get()).value_or(0);
    expected = take_expected_exit(exits, pid);
  }
  if (expected) {
    log_info(kTarget, text::exited_as_expected, pid);
    return;
  }
  log_warn(kTarget, text::died_unexpectedly, pid, code);
  sink(std::bit_cast<std::int32_t>(code), pid);
}

void start_watcher(XrayPlatform& platform, ExpectedExits& exits, XrayExitSink sink, std::uint32_t pid) {
  // The new process holds this id now, so a mark still here was left for an earlier process
  // whose end had been reported before the mark came; kept, it would hide this one's end.
  take_expected_exit(exits, pid);
  try {
    std::thread([&platform, &exits, sink = std::move(sink), pid] {
      // Out of memory while logging or queueing the event ends this watcher, not the service.
      try {
        watcher(platform, exits, sink, pid);
      } catch (...) {
      }
    }).detach();
  } catch (const std::exception& e) {
    log_warn(kTarget, text::thread_failed, pid, e.what());
  }
}

void kill_xray(ProcessRunner& runner, ExpectedExits& exits, XrayJobSlot& slot, std::uint32_t pid) {
  // The mark comes first, so that the watcher finds it whichever of the two ends the process.
  mark_expected_exit(exits, pid);
  (void)runner.run("taskkill", {"/F", "/PID", std::to_string(pid)});
  if (auto job = take_xray_job(slot)) job->close();
}

}  // namespace kolva
