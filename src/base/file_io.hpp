// The few file-system operations behind the tunnel's state and backup files, with errors as the
// operating system's texts ("<message> (os error N)").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolva {

// The system temporary directory as the platform reports it; not checked for existence.
std::filesystem::path system_temp_directory();

// Creates the directory and every missing parent; one that exists already is fine.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// Replaces the file's content as one step: the text goes to a temporary file beside the target,
// is flushed to the disk and then renamed over the target, so a crash or a full disk leaves either
// the old content or the new one, never a part. The target's folder must exist.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view text);

// The whole content; nothing when the file is missing or cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) noexcept;

// Returned by read_file_bytes for a pipe, a device, a FIFO, a volume or a whole disk: reading
// one may wait forever for a writer or never end, and the path may come from a client.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// Returned by read_file_bytes for a file that holds more than it was allowed to read.
inline constexpr std::string_view kFileTooLarge = "file too large";

// The whole content of a regular file of at most `max_size` bytes, or the operating system's error
// text when the file cannot be opened or read (kNotRegularFile, kFileTooLarge as above).
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::uint64_t max_size);

// What Windows reports about an opened handle, each part nothing when the system would not tell.
// A volume or a whole disk opened by its device name reports itself as a disk, like a file, but
// has neither attributes nor a size of its own.
struct OpenedFileFacts {
  bool disk = false;                        // GetFileType is FILE_TYPE_DISK
  std::optional<std::uint32_t> attributes;  // FILE_ATTRIBUTE_* of the handle's file
  std::optional<bool> directory;            // from its standard information
  std::optional<std::uint64_t> size;        // the same, end of file
};

// The size of a regular file that may be read whole, or kNotRegularFile or kFileTooLarge.
std::expected<std::uint64_t, std::string> readable_file_size(const OpenedFileFacts& facts,
                                                             std::uint64_t max_size);

// The temporary file that write_file_atomically writes before the rename: the target's name
// with ".tmp" added. One left by a crash is simply replaced by the next write.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// A moment as Windows keeps file and process times: 100-nanosecond intervals since 1601-01-01 UTC.
using SystemFileTime = std::uint64_t;

// When the file's content was last written, or the operating system's error text.
std::expected<SystemFileTime, std::string> file_last_write_time(const std::filesystem::path& path);

// Removes a file; a failure is only reported, never thrown.
bool remove_file(const std::filesystem::path& path);

}  // namespace kolva
