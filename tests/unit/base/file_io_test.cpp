#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file_io.hpp"
#include "support/temp_appdata.hpp"

namespace kolva {
namespace {

using testing::read_file;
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

// The writer of the test below, in a child process: the file size limit makes the kernel refuse
// the write that would take the temporary file past a chosen byte, with SIGXFSZ. The handler
// tells the parent and waits there, inside the write, for the parent's kill.
int g_stopped_pipe = -1;

void report_stop_and_wait(int) {
  const char stopped = 's';
  (void)!::write(g_stopped_pipe, &stopped, 1);
  for (;;)
    ::pause();
}

[[noreturn]] void write_until_stopped_at(const std::filesystem::path& target, const std::string& text,
                                         rlim_t stop_at, int stopped_pipe) {
  g_stopped_pipe = stopped_pipe;
  struct sigaction action {};
  action.sa_handler = report_stop_and_wait;
  ::sigemptyset(&action.sa_mask);
  const rlimit limit{stop_at, stop_at};
  if (::sigaction(SIGXFSZ, &action, nullptr) == 0 && ::setrlimit(RLIMIT_FSIZE, &limit) == 0)
    (void)write_file_atomically(target, text);
  ::_exit(0);
}

TEST(AtomicWrite, AKilledWriterLeavesTheOldTextOrTheNewOneNeverAPart) {
  TempAppData dir;
  const std::filesystem::path target = dir.root() / "record.json";
  const std::string old_text(4 << 20, 'a');
  const std::string new_text(3 << 20, 'b');
  ASSERT_TRUE(write_file_atomically(target, old_text).has_value());
  // Before the first byte, after the first, within and past the first page, mid-way, one short.
  const rlim_t stops[] = {0, 1, 4095, 4097, new_text.size() / 2, new_text.size() - 1};
  for (const rlim_t stop_at : stops) {
    SCOPED_TRACE("killed at byte " + std::to_string(stop_at));
    int stopped[2];
    ASSERT_EQ(::pipe(stopped), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stopped[0]);
      write_until_stopped_at(target, new_text, stop_at, stopped[1]);
    }
    ::close(stopped[1]);
    char byte = 0;
    // Nothing written here means the writer ended without being stopped.
    const bool stopped_inside_the_write = ::read(stopped[0], &byte, 1) == 1;
    ::close(stopped[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(stopped_inside_the_write) << "the writer never reached the byte; the test proved nothing";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto content = read_file(target);
    ASSERT_TRUE(content.has_value());
    ASSERT_TRUE(*content == old_text || *content == new_text) << "a file of " << content->size() << " bytes";
    EXPECT_TRUE(*content == old_text) << "the new text was in place before it was whole";
    // The kill landed with that part of the new text written, and not before.
    const auto part = read_file(temporary_sibling(target));
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(*part == new_text.substr(0, stop_at)) << "a temporary file of " << part->size() << " bytes";
  }
}

}  // namespace
}  // namespace kolva
