#include <windows.h>

#include <algorithm>

#include "log_files.hpp"

namespace kolva {
namespace {

// Owns the log file's handle until the process ends.
class HandleLogOutput final : public LogOutput {
 public:
  explicit HandleLogOutput(HANDLE handle) : handle_(handle) {}
  ~HandleLogOutput() override { CloseHandle(handle_); }
  HandleLogOutput(const HandleLogOutput&) = delete;
  HandleLogOutput& operator=(const HandleLogOutput&) = delete;

  void write_line(std::string_view line) noexcept override {
    // The handle has append access only, so every write lands at the current end of the file,
    // also when another process has written there in between.
    while (!line.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_, line.data(), chunk, &written, nullptr) || written == 0) return;
      line.remove_prefix(written);
    }
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<LogOutput> open_log_for_append(const std::filesystem::path& file) noexcept {
  // No security attributes: the handle is not inherited by child processes such as xray.
  HANDLE handle =
      CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  try {
    return std::make_unique<HandleLogOutput>(handle);
  } catch (...) {
    CloseHandle(handle);
    return nullptr;
  }
}

}  // namespace kolva
