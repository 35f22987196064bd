#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file_io.hpp"
#include "support/temp_appdata.hpp"

namespace kolva {
namespace {

using testing::TempAppData;
using testing::write_file;

const std::string kNotRegular(kNotRegularFile);
const std::string kTooLarge(kFileTooLarge);

TEST(ReadFileBytes, ReadsARegularFileUpToTheLimitWhole) {
  TempAppData dir;
  const auto path = dir.root() / "config.json";
  for (const std::string& content : {std::string(), std::string(9, 'x'), std::string(10, 'x')}) {
    write_file(path, content);
    EXPECT_EQ(read_file_bytes(path, 10), content);
  }
  write_file(path, std::string(11, 'x'));
  EXPECT_EQ(read_file_bytes(path, 10), std::unexpected(kTooLarge));
  // More than one read's worth, so the limit is held across reads.
  write_file(path, std::string(200'000, 'x'));
  EXPECT_EQ(read_file_bytes(path, 199'999), std::unexpected(kTooLarge));
}

TEST(ReadFileBytes, RefusesWhatIsNoRegularFile) {
  TempAppData dir;
  const auto fifo = dir.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_bytes(fifo, 100), std::unexpected(kNotRegular));
  // A device that never ends.
  const auto zero = dir.root() / "zero";
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_EQ(read_file_bytes(zero, 100), std::unexpected(kNotRegular));
  EXPECT_EQ(read_file_bytes(dir.root(), 100), std::unexpected(kNotRegular));
  EXPECT_FALSE(read_file_bytes(dir.root() / "missing", 100).has_value());
}

// What Windows reports for an opened handle decides whether it is read.
TEST(ReadableFileSize, OnlyARegularFileOnADiskWithinTheLimitIsRead) {
  struct Case {
    const char* name;
    OpenedFileFacts facts;
    std::expected<std::uint64_t, std::string> size;
  };
  const Case cases[] = {
      {"file", {true, 0x20, false, 100}, 100},
      {"file at the limit", {true, 0x80, false, 1000}, 1000},
      {"empty file", {true, 0x20, false, 0}, 0},
      {"file over the limit", {true, 0x20, false, 1001}, std::unexpected(kTooLarge)},
      // \\.\C: and \\.\PhysicalDrive0 answer as disks but tell neither attributes nor size.
      {"volume or whole disk",
       {true, std::nullopt, std::nullopt, std::nullopt},
       std::unexpected(kNotRegular)},
      {"attributes without a size", {true, 0x20, std::nullopt, std::nullopt}, std::unexpected(kNotRegular)},
      {"a size without attributes", {true, std::nullopt, false, 100}, std::unexpected(kNotRegular)},
      {"directory", {true, 0x10, true, 0}, std::unexpected(kNotRegular)},
      {"directory by its attributes", {true, 0x10, false, 0}, std::unexpected(kNotRegular)},
      {"device", {true, 0x40, false, 0}, std::unexpected(kNotRegular)},
      {"pipe or console", {false, 0x80, false, 0}, std::unexpected(kNotRegular)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readable_file_size(c.facts, 1000), c.size) << c.name;
}

}  // namespace
}  // namespace kolva
