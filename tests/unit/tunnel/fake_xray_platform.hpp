// A process and job facility that answers from set outcomes and records every call in order.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tunnel/xray_supervision.hpp"

namespace kolva::testing {

// Every override adds a text form of its call to one list under one mutex, so tests can compare
// the exact order of calls. The opening calls hand out handles from a counter for each kind: 0x100
// for watch, 0x200 for all-access, 0x300 for check and 0x700 for jobs. Each handle stays in a set
// until close_handle removes it.
class FakeXrayPlatform final : public XrayPlatform {
 public:
  // Outcomes; a set error makes that call fail with it.
  std::optional<std::string> open_watch_error;
  // Every wait_for_process call returns this value unchanged.
  std::uint32_t wait_result = 0;
  // Defaults to 0. Setting it to nullopt makes process_exit_code report that no code can be read.
  std::optional<std::uint32_t> exit_code = 0;
  std::optional<std::string> create_job_error;
  std::optional<std::string> limit_job_error;
  std::optional<std::string> open_all_access_error;
  std::optional<std::string> assign_error;
  // What open_process_for_check finds for an id: an error, no process (nothing), or a process.
  // An id not listed names a process created at the earliest moment that still runs.
  struct Process {
    // Setting this to an unexpected value makes process_creation_time return that error for the
    // handle.
    std::expected<SystemFileTime, std::string> created = SystemFileTime{0};
    bool ended = false;
  };
  // Only open_process_for_check reads this map, and it copies the entry when it opens a handle, so
  // an edit here affects later opens only.
  std::map<std::uint32_t, std::expected<std::optional<Process>, std::string>> processes;
  // Called after each close, outside the platform's lock, with the handle closed.
  std::function<void(NativeHandle)> on_close;
  // The next close of a job handle throws, as a thread that fails while it closes.
  bool throw_on_next_job_close = false;

  // Returns a copy taken under the lock, so a test can read it while other threads are still
  // calling in.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // A handle leaves this set only through close_handle, so an empty set at the end of a test means
  // every handle that was handed out was closed.
  std::set<NativeHandle> open_handles() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::expected<NativeHandle, std::string> open_process_for_watch(std::uint32_t pid) override {
    // A set error returns before a handle is counted, so a failed open does not use up a number.
    return open("open_process_for_watch", pid, open_watch_error, 0x100);
  }
  std::uint32_t wait_for_process(NativeHandle process) override {
    record(fmt::format("wait {:#x}", process));
    return wait_result;
  }
  std::optional<std::uint32_t> process_exit_code(NativeHandle process) override {
    record(fmt::format("exit_code {:#x}", process));
    return exit_code;
  }
  std::expected<NativeHandle, std::string> create_job() override {
    // Job handles start at 0x700, and close_handle treats any handle at or above that value as a
    // job.
    return open("create_job", std::nullopt, create_job_error, 0x700);
  }
  std::expected<void, std::string> limit_job_to_kill_on_close(NativeHandle job) override {
    record(fmt::format("limit_job_to_kill_on_close {:#x}", job));
    if (limit_job_error) return std::unexpected(*limit_job_error);
    return {};
  }
  std::expected<NativeHandle, std::string> open_process_all_access(std::uint32_t pid) override {
    return open("open_process_all_access", pid, open_all_access_error, 0x200);
  }
  std::expected<void, std::string> assign_process_to_job(NativeHandle job, NativeHandle process) override {
    record(fmt::format("assign_process_to_job {:#x} {:#x}", job, process));
    if (assign_error) return std::unexpected(*assign_error);
    return {};
  }
  // An error entry or an empty entry returns before a handle is counted. The next process found
  // still gets the next number in the sequence.
  std::expected<std::optional<NativeHandle>, std::string> open_process_for_check(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("open_process_for_check {}", pid));
    // A default Process was created at time 0 and has not ended. An id not found in the map is
    // answered with it.
    Process process;
    if (auto found = processes.find(pid); found != processes.end()) {
      if (!found->second) return std::unexpected(found->second.error());
      if (!*found->second) return std::nullopt;
      process = **found->second;
    }
    // next_ starts each kind at zero on first use, so the first check handle is 0x300 and the
    // second is 0x301.
    const NativeHandle handle = 0x300 + next_[0x300]++;
    open_.insert(handle);
    checked_[handle] = std::move(process);
    return handle;
  }
  std::expected<SystemFileTime, std::string> process_creation_time(NativeHandle process) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("process_creation_time {:#x}", process));
    // Entries in checked_ are not removed on close, so a closed check handle still answers. A
    // handle that never came from open_process_for_check makes at() throw std::out_of_range.
    return checked_.at(process).created;
  }
  bool process_has_ended(NativeHandle process) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("process_has_ended {:#x}", process));
    return checked_.at(process).ended;
  }
  void close_handle(NativeHandle handle) override {
    bool fail = false;
    {
      // Recording, erasing and reading the flag all happen under the lock. The callback and the
      // throw run after the lock is released, so on_close can call calls() or open_handles()
      // without locking the same non-recursive mutex twice.
      std::lock_guard lock(mutex_);
      calls_.push_back(fmt::format("close {:#x}", handle));
      open_.erase(handle);
      // The && skips the exchange for handles below 0x700, so closing a non-job handle leaves the
      // flag set. std::exchange clears it on the first job close, so only one close throws.
      fail = handle >= 0x700 && std::exchange(throw_on_next_job_close, false);
    }
    if (on_close) on_close(handle);
    // The throw comes after the handle was erased and recorded, so a close that throws still
    // counts as closed.
    if (fail) throw std::runtime_error("close failed");
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::expected<NativeHandle, std::string> open(const char* name, std::optional<std::uint32_t> pid,
                                                const std::optional<std::string>& error, NativeHandle base) {
    std::lock_guard lock(mutex_);
    // With an id the entry reads like "open_process_all_access 4242". Without one it is the bare
    // name, as in "create_job".
    calls_.push_back(pid ? fmt::format("{} {}", name, *pid) : std::string(name));
    if (error) return std::unexpected(*error);
    // For base 0x200, the first call yields 0x200 and the second yields 0x201.
    const NativeHandle handle = base + next_[base]++;
    open_.insert(handle);
    return handle;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<NativeHandle> open_;
  // Keyed by the base value of each kind, so watch, all-access and job handles count
  // independently.
  std::map<NativeHandle, NativeHandle> next_;  // per kind of handle
  // Holds the Process each check handle was opened for. process_creation_time and
  // process_has_ended read it.
  std::map<NativeHandle, Process> checked_;
};

}  // namespace kolva::testing
