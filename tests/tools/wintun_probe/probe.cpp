// wintun_probe.exe COMMAND [NAMES...]
//
// Runs the adapter operations of the service with the real platform: the program's own path and
// the wintun.dll beside it. Each prints the lines it logged as the service log writes them, then
// "wintun.dll released" or "wintun.dll still loaded".
//   delete NAME...          delete_adapter_by_name for each name in turn, in one process
//   cleanup-names NAME...   the start-up removal of leftover adapters, as if the system listed
//                           adapters of these friendly names (Wine lists only its own interfaces)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/probe_output.hpp"
#include "base/logger.hpp"
#include "base/utf8_text.hpp"
#include "service/orphan_cleanup.hpp"
#include "service/system_platforms.hpp"
#include "tunnel/wintun_adapters.hpp"

namespace {

using kolva::probe::out;

// The system's platform, except that the adapter list holds the given names.
class ListedNames final : public kolva::WintunPlatform {
 public:
  explicit ListedNames(std::vector<std::u16string> names) : names_(std::move(names)) {}
  std::expected<std::u16string, std::string> current_exe() override { return system().current_exe(); }
  std::expected<std::unique_ptr<kolva::LoadedLibrary>, std::string> load_library(
      std::u16string_view path) override {
    return system().load_library(path);
  }
  std::string last_error_text() override { return system().last_error_text(); }
  std::uint32_t get_adapters_addresses(std::uint32_t, std::uint32_t, std::byte* buffer,
                                       std::uint32_t& size) override {
    if (buffer != nullptr) return 0;
    size = 1;
    return 111;  // ERROR_BUFFER_OVERFLOW
  }
  std::vector<std::u16string> friendly_names(const std::byte*) override { return names_; }

 private:
  static kolva::WintunPlatform& system() { return kolva::system_wintun_platform(); }
  std::vector<std::u16string> names_;
};

std::u16string to_utf16(const wchar_t* text) {
  return std::u16string(text, text + wcslen(text));
}

template <typename Operation>
int logged(Operation operation) {
  std::vector<std::string> lines;
  kolva::set_log_observer([&](const kolva::LogRecord& r) {
    lines.push_back(
        kolva::format_log_line(r.level, r.target, r.message, std::chrono::system_clock::now(), false));
  });
  operation();
  kolva::set_log_observer({});
  for (const auto& l : lines)
    out(l);
  out(GetModuleHandleW(L"wintun.dll") == nullptr ? "wintun.dll released\n" : "wintun.dll still loaded\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  constexpr const char* usage = "usage: wintun_probe delete|cleanup-names [NAMES...]";
  if (argc < 2) return kolva::probe::refuse("wintun_probe", usage);
  const std::wstring command = argv[1];
  if (command == L"delete") {
    return logged([&] {
      for (int i = 2; i < argc; ++i)
        kolva::delete_adapter_by_name(kolva::system_platforms().wintun, kolva::wide_to_utf8(argv[i]));
    });
  }
  if (command == L"cleanup-names") {
    std::vector<std::u16string> names;
    for (int i = 2; i < argc; ++i)
      names.push_back(to_utf16(argv[i]));
    ListedNames platform(std::move(names));
    return logged([&] { kolva::cleanup_orphaned_adapters(platform); });
  }
  return kolva::probe::refuse("wintun_probe",
                              "unknown command " + kolva::wide_to_utf8(command) + "; " + usage);
}
