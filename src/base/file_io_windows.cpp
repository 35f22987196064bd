/*
 * Win32 implementations of the base file operations: finding the temp directory, creating a chain
 * of directories, replacing a file's contents through a temporary sibling that is renamed over the
 * target, reading a file's last-write time, and reading a whole file under a size cap. Each
 * fallible function returns std::expected with the system's error text. The reader gathers facts
 * about the opened object and asks readable_file_size whether it may be read before reading it in
 * 64 KiB pieces.
 */
#include <windows.h>

#include <algorithm>

#include "base/file_io.hpp"
#include "base/os_error.hpp"
#include "base/win32_handles.hpp"

namespace kolva {
namespace {

bool is_existing_directory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// GetTempPathW returns the length without the terminator on success, or the size it needs when the
// buffer is too small. So n at or above the buffer size means the text did not fit, and then, as
// on failure (0), the fixed path is used.
std::filesystem::path system_temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  if (n == 0 || n >= std::size(buffer)) return std::filesystem::path(L"C:\\Windows\\Temp\\");
  return std::filesystem::path(std::wstring(buffer, n));
}

// Returns success for an empty path and for a directory that already exists. Missing parents are
// created first, recursing upward until a root, whose parent_path equals itself, ends the climb.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty() || CreateDirectoryW(dir.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err != ERROR_PATH_NOT_FOUND && err != ERROR_FILE_NOT_FOUND) {
    // For any error other than a missing path, an existing directory counts as success. This is
    // how ERROR_ALREADY_EXISTS on a directory is accepted, while the same error on a file of that
    // name is reported.
    if (is_existing_directory(dir.native())) return {};
    return std::unexpected(os_error_text(err));
  }
  // A parent is missing: make the parents, then try again.
  std::filesystem::path parent = dir.parent_path();
  if (parent == dir || parent.empty()) return std::unexpected(os_error_text(err));
  if (auto made = create_dir_all(parent); !made) return made;
  // The directory may have been made by someone else between the two attempts, so an existing one
  // is accepted here as well.
  if (CreateDirectoryW(dir.c_str(), nullptr) || is_existing_directory(dir.native())) return {};
  return std::unexpected(last_os_error_text());
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view text) {
  // Writes go to a sibling path from temporary_sibling and reach the target only through the final
  // rename. The target therefore holds either its old content or all of the new.
  const std::filesystem::path tmp = temporary_sibling(target);
  // Sharing mode 0 keeps anyone else from opening the temporary file while it is written, and
  // CREATE_ALWAYS truncates one left behind.
  OwnedHandle file(
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_os_error_text());
  DWORD error = ERROR_SUCCESS;
  for (std::size_t done = 0; error == ERROR_SUCCESS && done < text.size();) {
    // WriteFile takes a DWORD count, so the text goes out in pieces of at most 1 GiB. A short
    // write only advances done, and the loop writes the rest.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (WriteFile(file.get(), text.data() + done, chunk, &written, nullptr)) {
      done += written;
    } else {
      error = GetLastError();
    }
  }
  // Flushed before the rename so that the target name is not switched to data still held in the
  // cache.
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file.get())) error = GetLastError();
  // Closed here rather than by its owner, so that a failed close fails the write.
  if (!CloseHandle(file.release()) && error == ERROR_SUCCESS) error = GetLastError();
  // The temporary file is closed by now: open without sharing, it could not be deleted before.
  if (error == ERROR_SUCCESS &&
      !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = GetLastError();
  if (error == ERROR_SUCCESS) return {};
  // The temporary file is removed after a failure at any step. The error reported is the first one
  // recorded, not the result of the deletion.
  DeleteFileW(tmp.c_str());
  return std::unexpected(os_error_text(error));
}

std::expected<SystemFileTime, std::string> file_last_write_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return std::unexpected(last_os_error_text());
  // The two 32-bit halves of the FILETIME joined into one count with the high half above: high 1
  // and low 2 give 2^32 + 2.
  return static_cast<SystemFileTime>(data.ftLastWriteTime.dwHighDateTime) << 32 |
         data.ftLastWriteTime.dwLowDateTime;
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::uint64_t max_size) {
  // Every sharing mode is allowed so that this read does not stop others from writing, renaming or
  // deleting the file meanwhile.
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_os_error_text());
  OpenedFileFacts facts;
  // A pipe's read waits for its other end, which may never write.
  facts.disk = GetFileType(file.get()) == FILE_TYPE_DISK;
  // A failed query leaves that field of OpenedFileFacts at its default, and readable_file_size
  // judges with what is there.
  if (FILE_ATTRIBUTE_TAG_INFO tag{};
      GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag))
    facts.attributes = tag.FileAttributes;
  if (FILE_STANDARD_INFO standard{};
      GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard)) {
    facts.directory = standard.Directory != FALSE;
    facts.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  }
  auto size = readable_file_size(facts, max_size);
  if (!size) return std::unexpected(size.error());
  std::string content;
  // The reported size only presizes the string; the cap is enforced in the loop below.
  content.reserve(*size);
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      return std::unexpected(last_os_error_text());
    // A read of zero bytes marks the end of the file.
    if (n == 0) return content;
    // Checked as it grows: the file may grow while it is read.
    if (content.size() + n > max_size) return std::unexpected(std::string(kFileTooLarge));
    content.append(buffer, n);
  }
}

}  // namespace kolva
