#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/file_security.hpp"
#include "base/log_files.hpp"
#include "base/os_error.hpp"
#include "base/utf8_text.hpp"
#include "base/win32_handles.hpp"

namespace kolva {
namespace {

namespace fs = std::filesystem;

std::optional<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

bool same_entry(HANDLE handle, const fs::path& path) {
  HANDLE there =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (there == INVALID_HANDLE_VALUE) return false;
  const OwnedHandle owned(there);
  const auto theirs = file_information(there);
  const auto mine = file_information(handle);
  return mine && theirs && mine->dwVolumeSerialNumber == theirs->dwVolumeSerialNumber &&
         mine->nFileIndexHigh == theirs->nFileIndexHigh && mine->nFileIndexLow == theirs->nFileIndexLow;
}

class HandleHeldFolder final : public HeldFolder {
 public:
  HandleHeldFolder(fs::path path, OwnedHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}

  Kind kind() noexcept override {
    const auto info = file_information(handle_.get());
    if (!info) return Kind::other;
    // Wine opens what a link leads to even when asked for the link itself; the name still shows
    // the link there.
    if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || is_link(path_)) return Kind::link;
    return (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::folder : Kind::other;
  }
  std::expected<EntrySecurity, std::string> security() noexcept override {
    return read_entry_security(handle_.get());
  }
  std::expected<void, std::string> protect() noexcept override { return protect_log_folder(handle_.get()); }
  const fs::path& path() const noexcept override { return path_; }
  bool in_place() noexcept override { return same_entry(handle_.get(), path_); }

 private:
  fs::path path_;
  OwnedHandle handle_;
};

// Owns the log file's handle until the output lets it go.
class HandleAppendFile final : public AppendFile {
 public:
  explicit HandleAppendFile(OwnedHandle handle) : handle_(std::move(handle)) {}

  void append(std::string_view bytes) noexcept override {
    // The handle has append access only, so every write lands at the current end of the file,
    // also when another process has written there in between.
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr) || written == 0) return;
      bytes.remove_prefix(written);
    }
  }

  std::optional<std::uint64_t> size() noexcept override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size) || size.QuadPart < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  bool is_at(const fs::path& path) noexcept override { return same_entry(handle_.get(), path); }

  std::expected<void, std::string> truncate() noexcept override {
    // The appending handle may not cut the file; a second handle of this very file (not of its
    // name) may, for the moment it takes.
    HANDLE writer = ReOpenFile(handle_.get(), FILE_WRITE_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writer == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    const OwnedHandle owned(writer);
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end))
      return std::unexpected(last_os_error_text());
    return {};
  }

  std::expected<std::string, std::string> owner() noexcept override {
    auto security = read_entry_security(handle_.get());
    if (!security) return std::unexpected(std::move(security.error()));
    return std::move(security->owner);
  }

  std::expected<std::uint32_t, std::string> name_count() noexcept override {
    const auto info = file_information(handle_.get());
    if (!info) return std::unexpected(last_os_error_text());
    return static_cast<std::uint32_t>(info->nNumberOfLinks);
  }

  std::intptr_t native_handle() const noexcept override {
    return reinterpret_cast<std::intptr_t>(handle_.get());
  }

 private:
  OwnedHandle handle_;
};

class Win32LogPlatform final : public LogPlatform {
 public:
  std::string own_account() noexcept override { return process_account(); }

  std::expected<void, std::string> create_folder(const fs::path& dir) noexcept override {
    return create_log_folder(dir.c_str());
  }

  std::expected<std::unique_ptr<HeldFolder>, std::string> hold_folder(const fs::path& dir) noexcept override {
    try {
      // No delete sharing: while this handle lives, nobody can rename, replace or delete the
      // folder. Without WRITE_DAC when that is not granted; protect() then fails.
      const auto open = [&](DWORD access) {
        return CreateFileW(dir.c_str(), access | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      };
      HANDLE handle = open(WRITE_DAC);
      if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) handle = open(0);
      if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
      return std::make_unique<HandleHeldFolder>(dir, OwnedHandle(handle));
    } catch (...) {
      return std::unexpected(std::string("out of memory"));
    }
  }

  std::expected<std::unique_ptr<AppendFile>, std::string> open_append(
      const fs::path& file) noexcept override {
    // The file itself is opened, not what it may lead to: a link found here is refused below.
    HANDLE handle =
        CreateFileW(file.c_str(), FILE_APPEND_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    OwnedHandle owned(handle);
    const auto info = file_information(handle);
    if (!info) return std::unexpected(last_os_error_text());
    if ((info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
      return std::unexpected(os_error_text(ERROR_CANT_ACCESS_FILE));
    try {
      return std::make_unique<HandleAppendFile>(std::move(owned));
    } catch (...) {
      return std::unexpected(std::string("out of memory"));
    }
  }

  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) noexcept override {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
      return std::unexpected(last_os_error_text());
    return {};
  }
};

// FILETIME counts 100 ns steps from 1601. The file clock holds a narrower range in nanoseconds,
// so times beyond it are pinned to its ends (very old, or in the future); the steps in between
// are kept, which is what tells a file of exactly 48 hours from one a fraction older.
fs::file_time_type to_file_time(FILETIME time) {
  using namespace std::chrono;
  using Ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;
  constexpr Ticks k1601To1970 = duration_cast<Ticks>(seconds{11'644'473'600});
  const std::uint64_t raw = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  // Far beyond any date the file clock can show, and small enough that the sums below stay exact.
  constexpr std::uint64_t kSafeRaw = std::uint64_t{1} << 61;
  if (raw > kSafeRaw) return fs::file_time_type::max();
  const sys_time<Ticks> written{Ticks{static_cast<std::int64_t>(raw)} - k1601To1970};
  const auto on_file_clock = file_clock::from_sys(written);
  if (on_file_clock <= time_point_cast<Ticks>(fs::file_time_type::min())) return fs::file_time_type::min();
  if (on_file_clock >= time_point_cast<Ticks>(fs::file_time_type::max())) return fs::file_time_type::max();
  return time_point_cast<fs::file_time_type::duration>(on_file_clock);
}

}  // namespace

LogPlatform& system_log_platform() {
  static Win32LogPlatform platform;
  return platform;
}

bool is_link(const fs::path& path) noexcept {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<fs::file_time_type> own_last_write_time(const fs::path& path) noexcept {
  // The directory entry as a listing reports it: a link's own time, to 100 ns.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(search);
  return to_file_time(found.ftLastWriteTime);
}

}  // namespace kolva
