// The log directory and its upkeep, the service log, and setting up the process logger.
//
// Upkeep runs at every start of the executable, before the logger exists, so it logs nothing
// and every failure in it is dropped: a log that cannot be tidied must never stop the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logger.hpp"

namespace kolva {

// Stands in for "ProgramData" when that variable is not set or not valid Unicode.
inline constexpr std::string_view kLogBaseFallback = "C:\\Windows\\Temp";
inline constexpr std::string_view kServiceLogName = "kolva-helper.log";
// The service log when the log directory cannot be created; its folder is never pruned.
inline constexpr std::string_view kServiceLogFallback = "C:\\Windows\\Temp\\kolva-helper.log";
inline constexpr std::chrono::seconds kLogMaxAge{172800};
inline constexpr std::uint64_t kLogRotateSize = 0x300000;

// "<program_data>\kolva-vpn\logs", with C:\Windows\Temp when `program_data` is missing. The
// value is taken as it is, without checks.
std::filesystem::path log_directory_under(const std::optional<std::string>& program_data);
// The log directory of this process, worked out afresh from "ProgramData".
std::filesystem::path log_directory();
// Creates `dir` with all missing parents. True when it is a directory afterwards, also when it
// was one already.
bool create_log_directory(const std::filesystem::path& dir) noexcept;

// Deletes every regular file (links followed) directly in `dir` whose last write lies more than
// `max_age` back. Files with a last-write time in the future stay. Never fails.
void prune_old_logs(const std::filesystem::path& dir, std::chrono::seconds max_age) noexcept;
// The same with the current time given, read once by the caller.
void prune_old_logs(const std::filesystem::path& dir, std::chrono::seconds max_age,
                    std::filesystem::file_time_type now) noexcept;

// The file's path with its extension replaced by "log.1": kolva-helper.log -> kolva-helper.log.1.
std::filesystem::path rotated_log_path(const std::filesystem::path& file);
// Moves `file` to its rotated path, replacing an older one, once it has `limit` bytes or more.
// A missing file is left alone. Never fails.
void rotate_log_if_large(const std::filesystem::path& file, std::uint64_t limit) noexcept;

// Makes `log_dir` ready, prunes it and takes the service log in it; when it cannot be created,
// takes `fallback_file` and prunes nothing. Rotates the chosen file. Returns that file.
std::filesystem::path prepare_service_log(const std::filesystem::path& log_dir,
                                          const std::filesystem::path& fallback_file);

// Opens `file` for appending, creating it when missing, shared with others for reading, writing
// and deleting (another process may prune and rotate it while we write). Nothing when it fails.
std::unique_ptr<LogOutput> open_log_for_append(const std::filesystem::path& file) noexcept;

// The process start-up of the log: settings from "RUST_LOG" and "RUST_LOG_STYLE", the service
// log prepared and opened (standard error when it cannot be), the process-wide logger installed.
// Nothing is logged before this call.
void init_process_logger();

}  // namespace kolva
