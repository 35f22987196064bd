// The log directory and its upkeep, the service log, and setting up the process logger.
//
// Upkeep runs at every start of the executable, before the logger exists, so it logs nothing
// and every failure in it is dropped: a log that cannot be tidied must never stop the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_security.hpp"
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

// A folder on the way to a log that this process holds open: the folder itself, never what a
// link leads to. On Windows it is held without delete sharing, so that nobody can move, replace
// or delete it while the log is in use; every check and change is made through this handle.
class HeldFolder {
 public:
  enum class Kind { folder, link, other };

  virtual ~HeldFolder() = default;
  virtual Kind kind() noexcept = 0;
  virtual std::expected<EntrySecurity, std::string> security() noexcept = 0;
  // Gives the folder the log folders' own DACL (kLogFolderSddl).
  virtual std::expected<void, std::string> protect() noexcept = 0;
  // Where it was opened.
  virtual const std::filesystem::path& path() const noexcept = 0;
  // True while path() still names this very folder.
  virtual bool in_place() noexcept = 0;
};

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
  // Empties the file, for making room in a log that cannot be rotated.
  virtual std::expected<void, std::string> truncate() noexcept = 0;
  // The owner of the opened file, whatever its name leads to by now.
  virtual std::expected<std::string, std::string> owner() noexcept = 0;
  // How many names the opened file has. A hard link carries the owner of the file it names, so a
  // second name that someone else made for a file of SYSTEM or Administrators passes the owner
  // check; only a file with one name is written.
  virtual std::expected<std::uint32_t, std::string> name_count() noexcept = 0;
  // The system's handle of the file (a HANDLE on Windows, a descriptor elsewhere); this object
  // still owns it.
  virtual std::intptr_t native_handle() const noexcept = 0;
};

// What the log's upkeep needs of the file system beyond listing and naming: the log folders made,
// held and checked, log files opened, and the rename of a rotation. Errors are the system's texts.
class LogPlatform {
 public:
  virtual ~LogPlatform() = default;
  // The account this process runs as, as a SID.
  virtual std::string own_account() noexcept = 0;
  // Makes the folder `dir` with the log folders' DACL; its parent must exist. An entry of that
  // name that exists already, whatever it is, counts as made.
  virtual std::expected<void, std::string> create_folder(const std::filesystem::path& dir) noexcept = 0;
  // Opens whatever stands at `dir` as a HeldFolder.
  virtual std::expected<std::unique_ptr<HeldFolder>, std::string> hold_folder(
      const std::filesystem::path& dir) noexcept = 0;
  // Opens `file` for appending, creating it when missing, shared with others for reading, writing
  // and deleting (another process may prune and rotate it while we write). A file that is itself
  // a link is not opened.
  virtual std::expected<std::unique_ptr<AppendFile>, std::string> open_append(
      const std::filesystem::path& file) noexcept = 0;
  // Renames `from` to `to`, replacing a file of that name.
  virtual std::expected<void, std::string> replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) noexcept = 0;
};

// The machine's own file system.
LogPlatform& system_log_platform();

// Something the choice or the open of a log met, for the caller to log once its logger runs; each
// caller says in its own words what follows from it.
struct LogFinding {
  enum class Kind {
    // A log folder let other accounts change it and was given the log folders' DACL.
    folder_protected,
    // A log folder, or the log file's name in it, cannot be used: the log goes to the fall-back
    // file, and the folder is neither pruned nor written.
    folder_refused,
    // The log file in the log folder cannot be used: the log goes to the fall-back file.
    file_refused,
    // The fall-back file cannot be used: there is no log file.
    fallback_refused,
  };
  Kind kind;
  // The folder for folder_protected; otherwise why, as in "C:\x is a junction or symbolic link".
  std::string what;

  bool operator==(const LogFinding&) const = default;
};

// Where a log goes.
struct LogFileChoice {
  std::filesystem::path file;
  // The log folder's parent (kolva-vpn) and the log folder itself, held for as long as the log is
  // in use. Empty for the fall-back file.
  std::vector<std::shared_ptr<HeldFolder>> held_folders;
  std::vector<LogFinding> findings;
};

// Takes `name` in `log_dir`. The folders above the log folder's parent are created as any folder
// is; the parent (kolva-vpn) and then the log folder are made with the log folders' DACL when
// missing, and each is held and checked before anything is made inside it. Any interactive user
// may create kolva-vpn before the service does, and a link there would lead this LocalSystem
// process to prune and write wherever it points; so a folder is used only when it is no link and
// its owner is SYSTEM, Administrators or this process's account. One whose DACL lets other
// accounts change it is given the log folders' DACL first. When a folder cannot be made, is
// refused or cannot be protected, or the file's name is a link, the log is `fallback` instead.
LogFileChoice choose_log_file(const std::filesystem::path& log_dir, std::string_view name,
                              const std::filesystem::path& fallback,
                              LogPlatform& platform = system_log_platform());

// A log file opened where the choice said, or nothing.
struct OpenedLog {
  std::filesystem::path file;
  std::unique_ptr<AppendFile> handle;  // nullptr when no log file could be opened
  std::vector<std::shared_ptr<HeldFolder>> held_folders;
  std::vector<LogFinding> findings;
};

// Rotates the chosen file once it has `rotate_at` bytes, then opens it. An opened file is used
// only when its owner is SYSTEM, Administrators or this process's account and it has no other name
// (no hard link): one in the log folder that fails this sends the log to `fallback`, which is
// rotated and opened the same way; a fall-back file that fails it is not used at all.
OpenedLog open_chosen_log(LogFileChoice choice, const std::filesystem::path& fallback,
                          std::uint64_t rotate_at, LogPlatform& platform = system_log_platform());

// Chooses the service log (choose_log_file), prunes the log directory when the log is in it, and
// rotates and opens the chosen file (open_chosen_log).
OpenedLog prepare_service_log(const std::filesystem::path& log_dir,
                              const std::filesystem::path& fallback_file,
                              LogPlatform& platform = system_log_platform());

// The logger's output into an opened log file. Before a line that would take the file past
// `limit` bytes, the file is moved to its rotated path and a fresh one is opened, so the line
// lands whole in the new file. When the rotation cannot be made (a name in the way, the file held
// open without delete sharing, a held folder that no longer is what its name leads to, a fresh
// file that cannot be opened, belongs to someone else or has another name), the line goes on into the current
// file as long as that stays within twice the limit; a line that would pass that bound first empties the
// file, which then starts with a line that says why (in the logger's line shape, `styled` like the rest), and
// is dropped when even that cannot be done. Rotation is tried again at every line past the limit.
std::unique_ptr<LogOutput> make_log_output(OpenedLog log, std::uint64_t limit = kLogRotateSize,
                                           bool styled = false,
                                           LogPlatform& platform = system_log_platform());

// The process start-up of the log: settings from "RUST_LOG" and "RUST_LOG_STYLE", the service
// log prepared and opened (standard error when it cannot be), the process-wide logger installed.
// Nothing is logged before this call.
void init_process_logger();

}  // namespace kolva
