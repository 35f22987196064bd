#include "log_files.hpp"

#include <system_error>
#include <utility>

#include "env_var.hpp"
#include "utf8_text.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kolva {

namespace fs = std::filesystem;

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
    for (; entry != fs::directory_iterator(); entry.increment(ec)) {
      if (ec) return;
      const fs::path& path = entry->path();
      std::error_code entry_ec;
      if (!fs::is_regular_file(fs::status(path, entry_ec)) || entry_ec) continue;
      const auto last_write = entry->last_write_time(entry_ec);
      if (entry_ec || last_write > now) continue;  // a time in the future gives no age
      if (now - last_write <= max_age) continue;
      fs::remove(path, entry_ec);  // held open without delete sharing: it stays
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

fs::path prepare_service_log(const fs::path& log_dir, const fs::path& fallback_file) {
  fs::path file = fallback_file;
  if (create_log_directory(log_dir)) {
    prune_old_logs(log_dir, kLogMaxAge);
    file = log_dir / kServiceLogName;
  }
  rotate_log_if_large(file, kLogRotateSize);
  return file;
}

#ifndef _WIN32
namespace {

class FdLogOutput final : public LogOutput {
 public:
  explicit FdLogOutput(int fd) : fd_(fd) {}
  ~FdLogOutput() override { ::close(fd_); }
  FdLogOutput(const FdLogOutput&) = delete;
  FdLogOutput& operator=(const FdLogOutput&) = delete;

  void write_line(std::string_view line) noexcept override {
    // One write for the whole line; the loop only picks up after a short write or a signal.
    while (!line.empty()) {
      const ssize_t written = ::write(fd_, line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<LogOutput> open_log_for_append(const fs::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  try {
    return std::make_unique<FdLogOutput>(fd);
  } catch (...) {
    ::close(fd);
    return nullptr;
  }
}
#endif

void init_process_logger() {
  try {
    // Read once, here: later changes to the environment do not reach the logger.
    const std::optional<std::string> filter_text = read_env_var("RUST_LOG");
    const LogStyle style = parse_log_style(read_env_var("RUST_LOG_STYLE"));
    LogFilter filter = LogFilter::parse(filter_text.value_or("debug"));

    const fs::path file = prepare_service_log(log_directory(), path_from_utf8(kServiceLogFallback));
    std::unique_ptr<LogOutput> output = open_log_for_append(file);
    // Automatic styling never colours a file; on standard error it does so only for a terminal.
    bool styled = style == LogStyle::always;
    if (!output) {
      output = make_stderr_log_output();
      styled = styled || (style == LogStyle::automatic && stderr_is_terminal());
    }
    install_logger(std::make_unique<Logger>(std::move(filter), styled, std::move(output)));
  } catch (...) {
    // Out of memory this early: the process runs on without a log.
  }
}

}  // namespace kolva
