/*
 * File-system helpers: the ones that need no system calls of their own (stream reading, judging a
 * Windows handle's facts, removal, the temporary name) are built everywhere, and POSIX versions of
 * the rest follow outside _WIN32. write_file_atomically writes to temporary_sibling's path,
 * flushes it, renames it over the target and then flushes the folder. read_file_bytes checks the
 * type on the opened descriptor before it reads, and caps the size while reading. Errors come back
 * as the errno's os_error_text, except for kNotRegularFile and kFileTooLarge.
 */
#include "base/file_io.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kolva {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) noexcept {
  // A directory opens as a stream on some systems and fails only when read, by throwing.
  try {
    // Binary mode, so no line-ending translation alters the bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() counts as a failure; reaching the end of the file is the normal stop.
    if (in.bad()) return std::nullopt;
    return content;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<std::uint64_t, std::string> readable_file_size(const OpenedFileFacts& facts,
                                                             std::uint64_t max_size) {
  constexpr std::uint32_t kDirectory = 0x10;  // FILE_ATTRIBUTE_DIRECTORY
  constexpr std::uint32_t kDevice = 0x40;     // FILE_ATTRIBUTE_DEVICE
  // Refused unless every fact is known and fits: a disk-type handle, attributes without the
  // directory or device bit, standard information that does not say directory, and a size. An
  // unknown directory flag counts as a directory, and a volume fails for lack of attributes.
  if (!facts.disk || !facts.attributes || (*facts.attributes & (kDirectory | kDevice)) != 0 ||
      facts.directory.value_or(true) || !facts.size)
    return std::unexpected(std::string(kNotRegularFile));
  // A size equal to max_size is still allowed.
  if (*facts.size > max_size) return std::unexpected(std::string(kFileTooLarge));
  return *facts.size;
}

bool remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // remove returns false for a missing file, so that case reports false too.
  return std::filesystem::remove(path, ec) && !ec;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // Appended to the whole name: config.json becomes config.json.tmp, and its extension is not
  // replaced.
  tmp += ".tmp";
  return tmp;
}

}  // namespace kolva

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"

namespace kolva {

std::filesystem::path system_temp_directory() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

namespace {
bool is_existing_directory(const std::filesystem::path& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  // An empty path has nothing to make and counts as done.
  if (dir.empty() || ::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // Any error other than a missing parent, EEXIST included, is success only if a directory now
  // stands there; a file at the path gives the error.
  if (err != ENOENT) {
    if (is_existing_directory(dir)) return {};
    return std::unexpected(os_error_text(static_cast<std::uint32_t>(err)));
  }
  // A parent is missing: make the parents, then try again.
  std::filesystem::path parent = dir.parent_path();
  // A path that is its own parent, such as /, cannot gain anything from making parents, so the
  // original error stands.
  if (parent == dir) return std::unexpected(os_error_text(static_cast<std::uint32_t>(err)));
  if (auto made = create_dir_all(parent); !made) return made;
  // Another process may make the directory between the two calls, so an existing directory here is
  // also success.
  if (::mkdir(dir.c_str(), 0777) == 0 || is_existing_directory(dir)) return {};
  return std::unexpected(last_os_error_text());
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view text) {
  const std::filesystem::path tmp = temporary_sibling(target);
  // O_TRUNC drops whatever a crashed earlier write left in the temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());
  // Any failure after the open closes and removes the temporary file, so the target is never
  // touched.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(static_cast<std::uint32_t>(err)));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write is retried; a partial write only advances done, and the loop writes
      // the rest.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename exposes it, or a crash could leave the target's
  // name on incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(static_cast<std::uint32_t>(err)));
  }
  // On POSIX, rename swaps the target in one step, so readers see either the old file or the new
  // one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(static_cast<std::uint32_t>(err)));
  }
  // The rename itself lives in the folder; without this it may not survive a power cut.
  std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or flushed is not reported, since the new file is already in
  // place.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<SystemFileTime, std::string> file_last_write_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_os_error_text());
  // Seconds from 1601 to the Unix epoch.
  constexpr std::uint64_t kEpochOffset = 11'644'473'600;
  // Seconds are shifted to 1601 and scaled by 10^7, and nanoseconds are divided by 100: the Unix
  // epoch reads 11644473600 × 10^7 = 116444736000000000.
  return (static_cast<std::uint64_t>(info.st_mtim.tv_sec) + kEpochOffset) * 10'000'000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100;
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::uint64_t max_size) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_os_error_text());
  struct stat info {};
  // Checked on the descriptor rather than the path, so the type is that of the file actually
  // opened.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotRegularFile));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(static_cast<std::uint32_t>(err)));
    }
    // A read of zero bytes marks the end of the file.
    if (n == 0) break;
    // Checked as it grows: the file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > max_size) {
      ::close(fd);
      // Nothing read so far is returned; the whole read fails.
      return std::unexpected(std::string(kFileTooLarge));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace kolva
#endif
