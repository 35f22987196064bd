#include "base/log_files.hpp"

#include <system_error>
#include <utility>

#include "base/env_var.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/os_error.hpp"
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

// Every text that the log's upkeep and the start-up write about the log. The first four are the
// "what" of a finding (LogFinding), which each caller completes with what follows from it.
namespace text {
constexpr char is_link[] = "{} is a junction or symbolic link";
constexpr char foreign_owner[] = "{} is owned by {}, not by SYSTEM, Administrators or this service's account";
constexpr char unchecked[] = "{} cannot be checked: {}";
constexpr char hard_link[] = "{} has {} names (hard links)";
constexpr char unprotectable[] = "{} lets other accounts change it and cannot be protected: {}";
constexpr char moved[] = "{} is no longer the folder that the log was opened in";

constexpr char folder_protected[] =
    "[kolva-helper] {} let other accounts change it: now only SYSTEM and Administrators may change it, and "
    "users may read it";
constexpr char folder_refused[] =
    "[kolva-helper] {}: the log folder is neither pruned nor written; logging to {}";
constexpr char file_refused[] = "[kolva-helper] {}: logging to {}";
constexpr char fallback_refused[] = "[kolva-helper] {}: no log file is written";
// The first line of a log that had to be emptied; {} the reason, {} the bound in bytes.
constexpr char rotation_failed[] =
    "[kolva-helper] this log could not be rotated ({}), so its older lines were dropped to keep it under {} "
    "bytes";
}  // namespace text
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

LogFileChoice choose_log_file(const fs::path& log_dir, std::string_view name, const fs::path& fallback,
                              LogPlatform& platform) {
  LogFileChoice choice;
  const auto fall_back = [&](std::optional<std::string> why) {
    if (why) choice.findings.push_back({.kind = LogFinding::Kind::folder_refused, .what = std::move(*why)});
    return LogFileChoice{.file = fallback, .held_folders = {}, .findings = std::move(choice.findings)};
  };

  const fs::path vpn = log_dir.parent_path();
  // What lies above kolva-vpn (ProgramData) is not the service's own.
  if (vpn.has_parent_path() && !create_log_directory(vpn.parent_path())) return fall_back(std::nullopt);
  const std::string own = platform.own_account();
  for (const fs::path& folder : {vpn, log_dir}) {
    const std::string shown = path_to_utf8(folder);
    // Made with the log folders' DACL, or found; only what is held and checked below is used.
    if (!platform.create_folder(folder)) return fall_back(std::nullopt);
    auto held = platform.hold_folder(folder);
    if (!held) return fall_back(fmt::format(text::unchecked, shown, held.error()));
    switch ((*held)->kind()) {
      case HeldFolder::Kind::folder:
        break;
      case HeldFolder::Kind::link:
        return fall_back(fmt::format(text::is_link, shown));
      case HeldFolder::Kind::other:
        return fall_back(std::nullopt);  // a plain file where the folder should be: it cannot be made
    }
    const auto security = (*held)->security();
    if (!security) return fall_back(fmt::format(text::unchecked, shown, security.error()));
    if (!is_trusted_owner(security->owner, own))
      return fall_back(fmt::format(text::foreign_owner, shown, security->owner));
    // An installer's folder, or one made before the folders got a DACL of their own, inherits
    // ProgramData's, which lets every user add to it.
    if (lets_others_change(*security, own)) {
      if (auto protect = (*held)->protect(); !protect)
        return fall_back(fmt::format(text::unprotectable, shown, protect.error()));
      choice.findings.push_back({.kind = LogFinding::Kind::folder_protected, .what = shown});
    }
    choice.held_folders.push_back(std::move(*held));
  }
  fs::path file = log_dir / path_from_utf8(name);
  if (is_link(file)) return fall_back(fmt::format(text::is_link, path_to_utf8(file)));
  choice.file = std::move(file);
  return choice;
}

namespace {

// Why a log file is not used: it could not be opened (the system's text), or it was opened and
// refused because of its owner or its other names.
struct NotUsed {
  bool refused;
  std::string why;
};

// `file` opened, when its owner may write the service's logs and no other name leads to it.
std::expected<std::unique_ptr<AppendFile>, NotUsed> open_if_trusted(const fs::path& file,
                                                                    std::string_view own,
                                                                    LogPlatform& platform) {
  auto opened = platform.open_append(file);
  if (!opened) return std::unexpected(NotUsed{.refused = false, .why = std::move(opened.error())});
  const auto owner = (*opened)->owner();
  if (!owner)
    return std::unexpected(
        NotUsed{.refused = true, .why = fmt::format(text::unchecked, path_to_utf8(file), owner.error())});
  if (!is_trusted_owner(*owner, own))
    return std::unexpected(
        NotUsed{.refused = true, .why = fmt::format(text::foreign_owner, path_to_utf8(file), *owner)});
  // Whoever may create files where the log lies (any account, in C:\Windows\Temp) can make its
  // name a hard link to a file of SYSTEM, which passes the owner check: the appends, and the
  // truncation of a log that cannot be rotated, would land in that file.
  const auto names = (*opened)->name_count();
  if (!names)
    return std::unexpected(
        NotUsed{.refused = true, .why = fmt::format(text::unchecked, path_to_utf8(file), names.error())});
  if (*names > 1)
    return std::unexpected(
        NotUsed{.refused = true, .why = fmt::format(text::hard_link, path_to_utf8(file), *names)});
  return std::move(*opened);
}

}  // namespace

OpenedLog open_chosen_log(LogFileChoice choice, const fs::path& fallback, std::uint64_t rotate_at,
                          LogPlatform& platform) {
  OpenedLog log{.file = std::move(choice.file),
                .handle = nullptr,
                .held_folders = std::move(choice.held_folders),
                .findings = std::move(choice.findings)};
  const std::string own = platform.own_account();
  rotate_log_if_large(log.file, rotate_at);
  auto opened = open_if_trusted(log.file, own, platform);
  if (!opened && opened.error().refused && !log.held_folders.empty()) {
    // Someone else's file in the service's folder: left over from before the folder was protected.
    log.findings.push_back({.kind = LogFinding::Kind::file_refused, .what = std::move(opened.error().why)});
    log.held_folders.clear();
    log.file = fallback;
    rotate_log_if_large(log.file, rotate_at);
    opened = open_if_trusted(log.file, own, platform);
  }
  if (opened) {
    log.handle = std::move(*opened);
  } else if (opened.error().refused) {
    log.findings.push_back(
        {.kind = LogFinding::Kind::fallback_refused, .what = std::move(opened.error().why)});
  }
  // A file that cannot be opened at all is dropped without a word: the log goes to standard error.
  return log;
}

OpenedLog prepare_service_log(const fs::path& log_dir, const fs::path& fallback_file, LogPlatform& platform) {
  LogFileChoice choice = choose_log_file(log_dir, kServiceLogName, fallback_file, platform);
  if (!choice.held_folders.empty()) prune_old_logs(log_dir, kLogMaxAge);
  return open_chosen_log(std::move(choice), fallback_file, kLogRotateSize, platform);
}

namespace {

class RotatingLogOutput final : public LogOutput {
 public:
  RotatingLogOutput(OpenedLog log, std::uint64_t limit, bool styled, LogPlatform& platform)
      : path_(std::move(log.file)),
        file_(std::move(log.handle)),
        held_folders_(std::move(log.held_folders)),
        limit_(limit),
        bound_(limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit),
        styled_(styled),
        platform_(platform),
        own_(platform.own_account()) {}

  // The logger calls this under its lock, so the size, the rotation and the write are one step
  // for all threads of the process.
  void write_line(std::string_view line) noexcept override {
    std::optional<std::string> failure;
    // A second turn covers a fresh file that another process has already filled.
    for (int turn = 0; turn < 2 && would_pass(limit_, line.size()); ++turn) {
      auto rotated = rotate();
      if (!rotated) {
        failure = std::move(rotated.error());
        break;
      }
    }
    // Whatever stops the rotation (a name in the way, a viewer that holds the file without delete
    // sharing), the file must not grow without end; a line that cannot be made room for is lost.
    if (failure && would_pass(bound_, line.size()) && !make_room(*failure)) return;
    file_->append(line);
  }

 private:
  bool would_pass(std::uint64_t bound, std::uint64_t bytes) noexcept {
    const std::optional<std::uint64_t> size = file_->size();
    // An empty file takes a line of any length: rotating it would only throw away the older file.
    if (!size || *size == 0) return false;
    return *size >= bound || bytes > bound - *size;
  }

  std::expected<void, std::string> rotate() noexcept {
    try {
      for (const auto& folder : held_folders_) {
        if (folder->kind() != HeldFolder::Kind::folder || !folder->in_place())
          return std::unexpected(fmt::format(text::moved, path_to_utf8(folder->path())));
      }
      // Another process (a command-line run at its start) may have rotated the file already;
      // then the name leads to its fresh file, which must not be moved over ours.
      if (file_->is_at(path_)) {
        if (auto moved = platform_.replace(path_, rotated_log_path(path_)); !moved)
          return std::unexpected(std::move(moved.error()));
      }
      auto fresh = open_if_trusted(path_, own_, platform_);
      if (!fresh) return std::unexpected(std::move(fresh.error().why));
      file_ = std::move(*fresh);
      return {};
    } catch (...) {
      return std::unexpected(std::string("out of memory"));
    }
  }

  bool make_room(const std::string& failure) noexcept {
    if (!file_->truncate()) return false;
    try {
      file_->append(format_log_line(LogLevel::warn, kStartTarget,
                                    fmt::format(text::rotation_failed, failure, bound_),
                                    std::chrono::system_clock::now(), styled_));
    } catch (...) {
      // Out of memory: the file starts with the line itself.
    }
    return true;
  }

  fs::path path_;
  std::unique_ptr<AppendFile> file_;
  std::vector<std::shared_ptr<HeldFolder>> held_folders_;
  std::uint64_t limit_;
  std::uint64_t bound_;
  bool styled_;
  LogPlatform& platform_;
  std::string own_;
};

}  // namespace

std::unique_ptr<LogOutput> make_log_output(OpenedLog log, std::uint64_t limit, bool styled,
                                           LogPlatform& platform) {
  if (!log.handle) return nullptr;
  return std::make_unique<RotatingLogOutput>(std::move(log), limit, styled, platform);
}

#ifndef _WIN32
// The native build's stand-in for the Windows file system: accounts are Unix users as Windows
// names them ("S-1-22-1-<uid>"), and a folder's other-write bit stands for a DACL that lets
// everyone change it, as Wine reads Unix modes.
namespace {

struct FdTraits {
  using Handle = int;
  static constexpr int none = -1;
  static bool is_open(int fd) { return fd >= 0; }
  void close(int fd) const { ::close(fd); }
};
using OwnedFd = UniqueHandle<FdTraits>;

constexpr std::string_view kEveryoneSid = "S-1-1-0";

std::string unix_user_sid(uid_t uid) {
  return "S-1-22-1-" + std::to_string(uid);
}

bool same_entry(int fd, const fs::path& path) noexcept {
  struct stat mine {};
  struct stat there {};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

class FdHeldFolder final : public HeldFolder {
 public:
  FdHeldFolder(fs::path path, OwnedFd fd, Kind kind)
      : path_(std::move(path)), fd_(std::move(fd)), kind_(kind) {}

  Kind kind() noexcept override {
    if (kind_ != Kind::folder) return kind_;
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 && S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
  }

  std::expected<EntrySecurity, std::string> security() noexcept override {
    try {
      struct stat st {};
      if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_os_error_text());
      const std::string owner = unix_user_sid(st.st_uid);
      std::vector<AllowedAccess> dacl = {{.sid = std::string(kSystemSid), .mask = 0x1f01ff}};
      if ((st.st_mode & S_IRWXU) != 0) dacl.push_back({.sid = owner, .mask = 0x1f01ff});
      dacl.push_back(
          {.sid = std::string(kEveryoneSid), .mask = (st.st_mode & S_IWOTH) != 0 ? 0x1301ffu : 0x1200a9u});
      return EntrySecurity{.owner = owner, .dacl = std::move(dacl)};
    } catch (...) {
      return std::unexpected(std::string("out of memory"));
    }
  }

  std::expected<void, std::string> protect() noexcept override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || ::fchmod(fd_.get(), st.st_mode & 0755) != 0)
      return std::unexpected(last_os_error_text());
    return {};
  }

  const fs::path& path() const noexcept override { return path_; }
  bool in_place() noexcept override { return kind_ == Kind::folder && same_entry(fd_.get(), path_); }

 private:
  fs::path path_;
  OwnedFd fd_;
  Kind kind_;
};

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

  bool is_at(const fs::path& path) noexcept override { return same_entry(fd_.get(), path); }

  std::expected<void, std::string> truncate() noexcept override {
    if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(last_os_error_text());
    return {};
  }

  std::expected<std::string, std::string> owner() noexcept override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_os_error_text());
    return unix_user_sid(st.st_uid);
  }

  std::expected<std::uint32_t, std::string> name_count() noexcept override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_os_error_text());
    return static_cast<std::uint32_t>(st.st_nlink);
  }

  std::intptr_t native_handle() const noexcept override { return fd_.get(); }

 private:
  OwnedFd fd_;
};

class PosixLogPlatform final : public LogPlatform {
 public:
  std::string own_account() noexcept override { return unix_user_sid(::geteuid()); }

  std::expected<void, std::string> create_folder(const fs::path& dir) noexcept override {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(last_os_error_text());
    return {};
  }

  std::expected<std::unique_ptr<HeldFolder>, std::string> hold_folder(const fs::path& dir) noexcept override {
    try {
      OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) return std::make_unique<FdHeldFolder>(dir, std::move(fd), HeldFolder::Kind::folder);
      // The entry itself, as the Windows side sees it through a handle that follows no link.
      if (errno == ELOOP || errno == ENOTDIR) {
        return std::make_unique<FdHeldFolder>(
            dir, OwnedFd(), is_link(dir) ? HeldFolder::Kind::link : HeldFolder::Kind::other);
      }
      return std::unexpected(last_os_error_text());
    } catch (...) {
      return std::unexpected(std::string("out of memory"));
    }
  }

  std::expected<std::unique_ptr<AppendFile>, std::string> open_append(
      const fs::path& file) noexcept override {
    try {
      OwnedFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (!fd) return std::unexpected(last_os_error_text());
      return std::make_unique<FdAppendFile>(std::move(fd));
    } catch (...) {
      return std::unexpected(std::string("out of memory"));
    }
  }

  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) noexcept override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error_text());
    return {};
  }
};

}  // namespace

LogPlatform& system_log_platform() {
  static PosixLogPlatform platform;
  return platform;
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

    const fs::path fallback = path_from_utf8(kServiceLogFallback);
    OpenedLog log = prepare_service_log(log_directory(), fallback);
    const std::vector<LogFinding> findings = log.findings;
    // Automatic styling never colours a file; on standard error it does so only for a terminal.
    bool styled = style == LogStyle::always;
    std::unique_ptr<LogOutput> output = make_log_output(std::move(log), kLogRotateSize, styled);
    if (!output) {
      output = make_stderr_log_output();
      styled = styled || (style == LogStyle::automatic && stderr_is_terminal());
    }
    install_logger(std::make_unique<Logger>(std::move(filter), styled, std::move(output)));

    const std::string shown_fallback = path_to_utf8(fallback);
    for (const LogFinding& finding : findings) {
      switch (finding.kind) {
        case LogFinding::Kind::folder_protected:
          log_info(kStartTarget, text::folder_protected, finding.what);
          break;
        case LogFinding::Kind::folder_refused:
          log_warn(kStartTarget, text::folder_refused, finding.what, shown_fallback);
          break;
        case LogFinding::Kind::file_refused:
          log_warn(kStartTarget, text::file_refused, finding.what, shown_fallback);
          break;
        case LogFinding::Kind::fallback_refused:
          log_warn(kStartTarget, text::fallback_refused, finding.what);
          break;
      }
    }
  } catch (...) {
    // Out of memory this early: the process runs on without a log.
  }
}

}  // namespace kolva
