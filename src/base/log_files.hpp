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
#include <vector>

#include "base/logger.hpp"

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

// True when `path` itself, not what it leads to, is a junction, a symbolic link or another
// reparse point. A missing path is none.
bool is_link(const std::filesystem::path& path) noexcept;

// The last write of the directory entry itself (a link's own time, not its target's), as
// precisely as the file system keeps it. Nothing when it cannot be read.
std::optional<std::filesystem::file_time_type> own_last_write_time(
    const std::filesystem::path& path) noexcept;

// Deletes every regular file (links followed) directly in `dir` whose last write lies more than
// `max_age` back; a link is judged by its own time and deleted itself, never its target. Files
// with a last-write time in the future stay. Never fails.
void prune_old_logs(const std::filesystem::path& dir, std::chrono::seconds max_age) noexcept;
// The same with the current time given, read once by the caller.
void prune_old_logs(const std::filesystem::path& dir, std::chrono::seconds max_age,
                    std::filesystem::file_time_type now) noexcept;

// The file's path with its extension replaced by "log.1": kolva-helper.log -> kolva-helper.log.1.
std::filesystem::path rotated_log_path(const std::filesystem::path& file);
// Moves `file` to its rotated path, replacing an older one, once it has `limit` bytes or more.
// A missing file is left alone. Never fails.
void rotate_log_if_large(const std::filesystem::path& file, std::uint64_t limit) noexcept;

// Where a log goes.
struct LogFileChoice {
  std::filesystem::path file;
  // The folders that must stay real folders for the log to stay in the log directory: its
  // parent (kolva-vpn) and the directory itself. Empty for the fall-back file.
  std::vector<std::filesystem::path> guarded_folders;
  // The folder or file that is a link, when that is why the fall-back was taken.
  std::optional<std::filesystem::path> link;
};

// Takes `name` in `log_dir`, creating the directory's parent and then the directory, each only
// after making sure that the one above it is no link. Any interactive user may create the
// kolva-vpn folder before the service does, and a link there would lead this LocalSystem
// process to prune and write wherever it points; so when either folder or the file is a link,
// or a folder cannot be created, the log is `fallback` instead.
LogFileChoice choose_log_file(const std::filesystem::path& log_dir, std::string_view name,
                              const std::filesystem::path& fallback);

// Chooses the service log (choose_log_file), prunes the log directory when the log is in it,
// and rotates the chosen file.
LogFileChoice prepare_service_log(const std::filesystem::path& log_dir,
                                  const std::filesystem::path& fallback_file);

// A log file opened for appending, as the logger's output uses it.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all of `bytes` at the end of the file; a failure is dropped.
  virtual void append(std::string_view bytes) noexcept = 0;
  // The file's size now, with what other writers have added.
  virtual std::optional<std::uint64_t> size() noexcept = 0;
  // True when `path` still names this very file, that is, nobody has moved or replaced it.
  virtual bool is_at(const std::filesystem::path& path) noexcept = 0;
};

// Opens `file` for appending, creating it when missing, shared with others for reading, writing
// and deleting (another process may prune and rotate it while we write). A file that is itself
// a link is not opened. Nothing when it cannot be opened.
std::unique_ptr<AppendFile> open_append_file(const std::filesystem::path& file) noexcept;

// The logger's output into `file` (opened with open_append_file). Before a line that would take
// the file past `limit` bytes, the file is moved to its rotated path and a fresh one is opened,
// so the line lands whole in the new file. When the rotation cannot be made (the file is held
// open without delete sharing, one of `guarded_folders` has become a link, the fresh file cannot
// be opened), the line goes on into the current file. Nothing when the first open fails.
std::unique_ptr<LogOutput> open_log_for_append(const std::filesystem::path& file,
                                               std::uint64_t limit = kLogRotateSize,
                                               std::vector<std::filesystem::path> guarded_folders = {});

#ifdef _WIN32
// The Windows handle behind open_append_file, for whoever hands a log to a child process: never
// opened through a link at the file itself. nullptr when it cannot be opened.
void* open_log_append_handle(const std::filesystem::path& file, bool inheritable) noexcept;
#endif

// The process start-up of the log: settings from "RUST_LOG" and "RUST_LOG_STYLE", the service
// log prepared and opened (standard error when it cannot be), the process-wide logger installed.
// Nothing is logged before this call.
void init_process_logger();

}  // namespace kolva
