#include "base/log_files.hpp"

#include <system_error>
#include <utility>

#include "base/env_var.hpp"
#include "base/log_targets.hpp"
#include "base/unique_handle.hpp"
#include "base/utf8_text.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kolva {

namespace fs = std::filesystem;

namespace {
// Logged with the other lines of the process start.
constexpr std::string_view kStartTarget = MAIN_LOG_TARGET;
constexpr char kLogFolderIsLink[] =
    "[kolva-helper] {} is a junction or symbolic link: the log folder is neither pruned nor written; logging "
    "to {}";
}  // namespace

fs::path log_directory_under(const std::optional<std::string>& program_data) {
  return path_from_utf8(program_data.value_or(std::string(kLogBaseFallback))) / "kolva-vpn" / "logs";
}

fs::path log_directory() {
  return log_directory_under(read_env_var("ProgramData"));
}

bool create_log_directory(const fs::path& dir) noexcept {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) return true;
  // Someone else may have created it in the meantime.
  return fs::is_directory(dir, ec);
}

void prune_old_logs(const fs::path& dir, std::chrono::seconds max_age) noexcept {
  prune_old_logs(dir, max_age, fs::file_time_type::clock::now());
}

void prune_old_logs(const fs::path& dir, std::chrono::seconds max_age, fs::file_time_type now) noexcept {
  try {
    std::error_code ec;
    fs::directory_iterator entry(dir, ec);
    if (ec) return;
    const fs::file_time_type oldest_kept = now - max_age;
    for (; entry != fs::directory_iterator(); entry.increment(ec)) {
      if (ec) return;
      const fs::path& path = entry->path();
      std::error_code entry_ec;
      if (!fs::is_regular_file(fs::status(path, entry_ec)) || entry_ec) continue;
      const auto last_write = own_last_write_time(path);
      if (!last_write || *last_write > now) continue;  // a time in the future gives no age
      if (*last_write >= oldest_kept) continue;
      // A link goes itself, never the file it leads to; one held open without delete sharing stays.
      fs::remove(path, entry_ec);
    }
  } catch (...) {
    // Out of memory while listing: the rest stays for the next start.
  }
}

fs::path rotated_log_path(const fs::path& file) {
  fs::path rotated = file;
  rotated.replace_extension("log.1");
  return rotated;
}

void rotate_log_if_large(const fs::path& file, std::uint64_t limit) noexcept {
  try {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size < limit) return;
    // The rename replaces an older rotated file; when it fails the log simply grows on.
    fs::rename(file, rotated_log_path(file), ec);
  } catch (...) {
    // Out of memory while forming the name: no rotation this time.
  }
}

LogFileChoice choose_log_file(const fs::path& log_dir, std::string_view name, const fs::path& fallback) {
  const std::vector<fs::path> folders = {log_dir.parent_path(), log_dir};
  for (const fs::path& folder : folders) {
    if (is_link(folder)) return {.file = fallback, .guarded_folders = {}, .link = folder};
    if (!create_log_directory(folder)) return {.file = fallback, .guarded_folders = {}, .link = std::nullopt};
  }
  fs::path file = log_dir / path_from_utf8(name);
  if (is_link(file)) return {.file = fallback, .guarded_folders = {}, .link = std::move(file)};
  return {.file = std::move(file), .guarded_folders = folders, .link = std::nullopt};
}

LogFileChoice prepare_service_log(const fs::path& log_dir, const fs::path& fallback_file) {
  LogFileChoice choice = choose_log_file(log_dir, kServiceLogName, fallback_file);
  if (!choice.guarded_folders.empty()) prune_old_logs(log_dir, kLogMaxAge);
  rotate_log_if_large(choice.file, kLogRotateSize);
  return choice;
}

namespace {

class RotatingLogOutput final : public LogOutput {
 public:
  RotatingLogOutput(fs::path path, std::unique_ptr<AppendFile> file, std::uint64_t limit,
                    std::vector<fs::path> guarded_folders)
      : path_(std::move(path)),
        file_(std::move(file)),
        limit_(limit),
        guarded_folders_(std::move(guarded_folders)) {}

  // The logger calls this under its lock, so the size, the rotation and the write are one step
  // for all threads of the process.
  void write_line(std::string_view line) noexcept override {
    // A second turn covers a fresh file that another process has already filled.
    for (int turn = 0; turn < 2 && would_pass_limit(line.size()); ++turn) {
      if (!rotate()) break;
    }
    file_->append(line);
  }

 private:
  bool would_pass_limit(std::uint64_t bytes) noexcept {
    const std::optional<std::uint64_t> size = file_->size();
    // An empty file takes a line of any length: rotating it would only throw away the older file.
    if (!size || *size == 0) return false;
    return *size >= limit_ || bytes > limit_ - *size;
  }

  bool rotate() noexcept {
    try {
      for (const fs::path& folder : guarded_folders_) {
        if (is_link(folder)) return false;
      }
      // Another process (a command-line run at its start) may have rotated the file already;
      // then the name leads to its fresh file, which must not be moved over ours.
      if (file_->is_at(path_)) {
        std::error_code ec;
        fs::rename(path_, rotated_log_path(path_), ec);
        if (ec) return false;
      }
      std::unique_ptr<AppendFile> fresh = open_append_file(path_);
      if (!fresh) return false;
      file_ = std::move(fresh);
      return true;
    } catch (...) {
      return false;  // out of memory while forming a name
    }
  }

  fs::path path_;
  std::unique_ptr<AppendFile> file_;
  std::uint64_t limit_;
  std::vector<fs::path> guarded_folders_;
};

}  // namespace

std::unique_ptr<LogOutput> open_log_for_append(const fs::path& file, std::uint64_t limit,
                                               std::vector<fs::path> guarded_folders) {
  std::unique_ptr<AppendFile> opened = open_append_file(file);
  if (!opened) return nullptr;
  return std::make_unique<RotatingLogOutput>(file, std::move(opened), limit, std::move(guarded_folders));
}

#ifndef _WIN32
namespace {

struct FdTraits {
  using Handle = int;
  static constexpr int none = -1;
  static bool is_open(int fd) { return fd >= 0; }
  void close(int fd) const { ::close(fd); }
};
using OwnedFd = UniqueHandle<FdTraits>;

class FdAppendFile final : public AppendFile {
 public:
  explicit FdAppendFile(OwnedFd fd) : fd_(std::move(fd)) {}

  void append(std::string_view bytes) noexcept override {
    // One write for the whole line; the loop only picks up after a short write or a signal.
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  std::optional<std::uint64_t> size() noexcept override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  bool is_at(const fs::path& path) noexcept override {
    struct stat mine {};
    struct stat there {};
    return ::fstat(fd_.get(), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
  }

 private:
  OwnedFd fd_;
};

}  // namespace

std::unique_ptr<AppendFile> open_append_file(const fs::path& file) noexcept {
  OwnedFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return nullptr;
  try {
    return std::make_unique<FdAppendFile>(std::move(fd));
  } catch (...) {
    return nullptr;
  }
}

bool is_link(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<fs::file_time_type> own_last_write_time(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  using namespace std::chrono;
  const sys_time<nanoseconds> written{seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec}};
  return fs::file_time_type::clock::from_sys(written);
}
#endif

void init_process_logger() {
  try {
    // Read once, here: later changes to the environment do not reach the logger.
    const std::optional<std::string> filter_text = read_env_var("RUST_LOG");
    const LogStyle style = parse_log_style(read_env_var("RUST_LOG_STYLE"));
    LogFilter filter = LogFilter::parse(filter_text.value_or("debug"));

    const LogFileChoice log = prepare_service_log(log_directory(), path_from_utf8(kServiceLogFallback));
    std::unique_ptr<LogOutput> output = open_log_for_append(log.file, kLogRotateSize, log.guarded_folders);
    // Automatic styling never colours a file; on standard error it does so only for a terminal.
    bool styled = style == LogStyle::always;
    if (!output) {
      output = make_stderr_log_output();
      styled = styled || (style == LogStyle::automatic && stderr_is_terminal());
    }
    install_logger(std::make_unique<Logger>(std::move(filter), styled, std::move(output)));
    if (log.link) log_warn(kStartTarget, kLogFolderIsLink, path_to_utf8(*log.link), path_to_utf8(log.file));
  } catch (...) {
    // Out of memory this early: the process runs on without a log.
  }
}

}  // namespace kolva
