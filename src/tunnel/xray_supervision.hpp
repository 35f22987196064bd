// Supervision of the xray proxy process: the job object that ends it with the service (or when
// closed), the set of process ids whose end the service ordered itself, the watcher that tells the
// client when xray ends without having been told to, and the stop sequence of a failing TunUp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/breakable_lock.hpp"
#include "base/file_io.hpp"
#include "base/process_runner.hpp"
#include "base/unique_handle.hpp"

namespace kolva {

// A handle of the platform's process and job facility, as a number (a HANDLE on Windows).
using NativeHandle = std::uintptr_t;

// The process and job-object calls that supervision makes, one call each. Errors are the
// system's error text, "<system message> (os error N)".
class XrayPlatform {
 public:
  virtual ~XrayPlatform() = default;

  // A handle that can be waited on and asked for the exit code, not inheritable.
  virtual std::expected<NativeHandle, std::string> open_process_for_watch(std::uint32_t pid) = 0;
  // Waits without a time limit; the wait's own result (0 when the process ended).
  virtual std::uint32_t wait_for_process(NativeHandle process) = 0;
  // Nothing when the code cannot be read.
  virtual std::optional<std::uint32_t> process_exit_code(NativeHandle process) = 0;

  // A job object without a name and without security attributes.
  virtual std::expected<NativeHandle, std::string> create_job() = 0;
  // Sets kill-on-close as the job's only limit.
  virtual std::expected<void, std::string> limit_job_to_kill_on_close(NativeHandle job) = 0;
  // A handle with all access rights, not inheritable.
  virtual std::expected<NativeHandle, std::string> open_process_all_access(std::uint32_t pid) = 0;
  virtual std::expected<void, std::string> assign_process_to_job(NativeHandle job, NativeHandle process) = 0;

  // A handle for asking when the process `pid` was created and whether it has ended, not
  // inheritable; nothing when no process has that id. While it is open the system gives the id to
  // no other process.
  virtual std::expected<std::optional<NativeHandle>, std::string> open_process_for_check(
      std::uint32_t pid) = 0;
  virtual std::expected<SystemFileTime, std::string> process_creation_time(NativeHandle process) = 0;
  // True once the process has ended; false while it runs or when that cannot be told.
  virtual bool process_has_ended(NativeHandle process) = 0;

  // Closes a process or job handle; a failure is ignored. Callable from any thread.
  virtual void close_handle(NativeHandle handle) = 0;
};

#ifdef _WIN32
XrayPlatform& system_xray_platform();
#endif

// A process or job handle, closed through the platform that opened it.
struct XrayHandleTraits {
  using Handle = NativeHandle;
  static constexpr NativeHandle none = 0;
  static bool is_open(NativeHandle handle) { return handle != none; }
  void close(NativeHandle handle) const { platform->close_handle(handle); }
  XrayPlatform* platform = nullptr;
};
using XrayHandle = UniqueHandle<XrayHandleTraits>;

// An owned job object: closing it (or destroying the owner) closes the handle, which ends every
// process in the job.
class JobObject {
 public:
  JobObject() = default;
  JobObject(XrayPlatform& platform, NativeHandle handle) : handle_(handle, {&platform}) {}

  NativeHandle native() const { return handle_.get(); }
  void close() { handle_.reset(); }

 private:
  XrayHandle handle_;
};

// The job object of the current xray, or nothing.
using XrayJobSlot = BreakableLock<std::optional<JobObject>>;
// Process ids whose end the service ordered.
using ExpectedExits = BreakableLock<std::unordered_set<std::uint32_t>>;

// `XRAY_JOB` and `EXPECTED_EXITS`: the process-wide ones, created empty on first use.
XrayJobSlot& XRAY_JOB();
ExpectedExits& EXPECTED_EXITS();

// Keeps `job`, closing the job held before (which ends the xray of an earlier TunUp). With the
// lock broken, `job` is closed at once and the slot keeps what it held.
void store_xray_job(XrayJobSlot& slot, JobObject job);
// Empties the slot; nothing when it was empty or its lock is broken (the job then stays there).
std::optional<JobObject> take_xray_job(XrayJobSlot& slot);

void mark_expected_exit(ExpectedExits& exits, std::uint32_t pid);
// Removes the id; whether it was there (false when the lock is broken).
bool take_expected_exit(ExpectedExits& exits, std::uint32_t pid);

// The job for a freshly started xray: a job object with the kill-on-close limit. The error
// begins with "tun_ctrl: create Job Object: ".
std::expected<JobObject, std::string> create_xray_job(XrayPlatform& platform);
// Puts the process into the job.
std::expected<void, std::string> assign_to_job(XrayPlatform& platform, const JobObject& job,
                                               std::uint32_t pid);
// The job step of a bring-up: creates the job, assigns xray to it and stores it in the slot, or
// warns and leaves xray outside any job (the slot keeps what it held).
void bind_xray_to_job(XrayPlatform& platform, XrayJobSlot& slot, std::uint32_t pid);

// Where the watcher reports an end of xray that the service did not order: the exit code as the
// signed number the client is told, and the process id. The service turns it into the
// "xray-exited" event; supervision knows nothing of the pipe that carries it.
using XrayExitSink = std::function<void(std::int32_t code, std::uint32_t pid)>;

// Waits for the end of the process `pid` and reports it to `sink` unless the
// service ordered it. The body of a thread of its own.
void watcher(XrayPlatform& platform, ExpectedExits& exits, const XrayExitSink& sink, std::uint32_t pid);

// Starts a detached thread running `watcher` for a process that has just been started. A mark
// left for an earlier process that had the same id is dropped first: it cannot be about this one.
// When no thread can be made, warns and goes on without liveness monitoring.
void start_watcher(XrayPlatform& platform, ExpectedExits& exits, XrayExitSink sink, std::uint32_t pid);

// Stops xray on a failing TunUp: marks the id, runs taskkill (its outcome ignored), then closes
// the job taken out of the slot.
void kill_xray(ProcessRunner& runner, ExpectedExits& exits, XrayJobSlot& slot, std::uint32_t pid);

}  // namespace kolva
