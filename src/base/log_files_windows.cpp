#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/log_files.hpp"
#include "base/win32_handles.hpp"

namespace kolva {
namespace {

namespace fs = std::filesystem;

std::optional<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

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

  bool is_at(const fs::path& path) noexcept override {
    HANDLE there = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (there == INVALID_HANDLE_VALUE) return false;
    const auto theirs = file_information(there);
    CloseHandle(there);
    const auto mine = file_information(handle_.get());
    return mine && theirs && mine->dwVolumeSerialNumber == theirs->dwVolumeSerialNumber &&
           mine->nFileIndexHigh == theirs->nFileIndexHigh && mine->nFileIndexLow == theirs->nFileIndexLow;
  }

 private:
  OwnedHandle handle_;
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

void* open_log_append_handle(const fs::path& file, bool inheritable) noexcept {
  SECURITY_ATTRIBUTES inherit{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  // The file itself is opened, not what it may lead to: a link found here is refused below.
  HANDLE handle =
      CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, inheritable ? &inherit : nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const auto info = file_information(handle);
  if (!info || (info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    return nullptr;
  }
  return handle;
}

std::unique_ptr<AppendFile> open_append_file(const fs::path& file) noexcept {
  // Not inheritable: child processes such as xray do not get the service's log.
  OwnedHandle handle(open_log_append_handle(file, false));
  if (!handle) return nullptr;
  try {
    return std::make_unique<HandleAppendFile>(std::move(handle));
  } catch (...) {
    return nullptr;
  }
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
