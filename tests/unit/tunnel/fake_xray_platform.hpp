// A process and job facility that answers from set outcomes and records every call in order.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tunnel/xray_supervision.hpp"

namespace kolva::testing {

class FakeXrayPlatform final : public XrayPlatform {
 public:
  // Outcomes; a set error makes that call fail with it.
  std::optional<std::string> open_watch_error;
  std::uint32_t wait_result = 0;
  std::optional<std::uint32_t> exit_code = 0;
  std::optional<std::string> create_job_error;
  std::optional<std::string> limit_job_error;
  std::optional<std::string> open_all_access_error;
  std::optional<std::string> assign_error;
  // When each process was created; one not listed was created at the earliest moment.
  std::map<std::uint32_t, std::expected<std::optional<SystemFileTime>, std::string>> creation_times;
  // The next close of a job handle throws, as a thread that fails while it closes.
  bool throw_on_next_job_close = false;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<NativeHandle> open_handles() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::expected<NativeHandle, std::string> open_process_for_watch(std::uint32_t pid) override {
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
  std::expected<std::optional<SystemFileTime>, std::string> process_creation_time(
      std::uint32_t pid) override {
    record(fmt::format("process_creation_time {}", pid));
    std::lock_guard lock(mutex_);
    if (auto found = creation_times.find(pid); found != creation_times.end()) return found->second;
    return SystemFileTime{0};
  }
  void close_handle(NativeHandle handle) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(fmt::format("close {:#x}", handle));
    open_.erase(handle);
    if (handle >= 0x700 && throw_on_next_job_close) {
      throw_on_next_job_close = false;
      throw std::runtime_error("close failed");
    }
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::expected<NativeHandle, std::string> open(const char* name, std::optional<std::uint32_t> pid,
                                                const std::optional<std::string>& error, NativeHandle base) {
    std::lock_guard lock(mutex_);
    calls_.push_back(pid ? fmt::format("{} {}", name, *pid) : std::string(name));
    if (error) return std::unexpected(*error);
    const NativeHandle handle = base + next_[base]++;
    open_.insert(handle);
    return handle;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<NativeHandle> open_;
  std::map<NativeHandle, NativeHandle> next_;  // per kind of handle
};

}  // namespace kolva::testing
