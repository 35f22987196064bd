// log_files_probe.exe COMMAND [ARGS...]
//
//   own-time PATH        prints the entry's own last write in nanoseconds since 1970 (to the
//                        file system's precision), or "none"
//   is-link PATH         prints "link" or "no link"
//   names PATH           opens PATH as the service opens a log file and prints how many names
//                        the opened file has, or "cannot open"
//   prune DIR NOW        prunes DIR with the 48-hour limit, taking NOW (nanoseconds since 1970)
//                        as the current time; prints "ok"
//   security PATH        prints the entry's owner and DACL as SDDL, this process's account, and
//                        whether the DACL lets anyone else change the entry:
//                        "sddl <SDDL>", "own <SID>", "others may change: yes|no"
//   write-log FILE LIMIT FIRST COUNT
//                        writes COUNT lines of 50 bytes ("line <n> xx...x", n from FIRST) through the
//                        service's log writer with a rotation limit of LIMIT bytes; prints "ok"
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "../common/probe_output.hpp"
#include "base/file_security.hpp"
#include "base/log_files.hpp"
#include "base/utf8_text.hpp"

namespace {

using kolva::probe::out;
namespace fs = std::filesystem;
using std::chrono::nanoseconds;

std::int64_t to_unix_ns(fs::file_time_type t) {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

fs::file_time_type from_unix_ns(std::int64_t ns) {
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<nanoseconds>{nanoseconds{ns}});
}

int show_security(const fs::path& path) {
  HANDLE handle =
      CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    out("cannot open\n");
    return 1;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  LPWSTR sddl = nullptr;
  const auto security = kolva::read_entry_security(handle);
  const bool shown = GetSecurityInfo(handle, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr,
                                     &descriptor) == ERROR_SUCCESS &&
                     ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts,
                                                                          &sddl, nullptr);
  CloseHandle(handle);
  if (!shown || !security) {
    out("cannot read\n");
    return 1;
  }
  const std::string own = kolva::process_account();
  out("sddl " + kolva::wide_to_utf8(sddl) + "\nown " + own +
      "\nothers may change: " + (kolva::lets_others_change(*security, own) ? "yes" : "no") + "\n");
  LocalFree(sddl);
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    out("usage: log_files_probe own-time PATH | is-link PATH | names PATH | prune DIR NOW | security PATH | "
        "write-log "
        "FILE LIMIT "
        "FIRST COUNT\n");
    return 2;
  }
  const std::wstring command = argv[1];
  const fs::path path = argv[2];
  if (command == L"own-time") {
    const auto time = kolva::own_last_write_time(path);
    out(time ? std::to_string(to_unix_ns(*time)) + "\n" : "none\n");
    return 0;
  }
  if (command == L"is-link") {
    out(kolva::is_link(path) ? "link\n" : "no link\n");
    return 0;
  }
  if (command == L"names") {
    auto opened = kolva::system_log_platform().open_append(path);
    const auto names = opened ? (*opened)->name_count() : std::unexpected(opened.error());
    out(names ? std::to_string(*names) + "\n" : "cannot open: " + names.error() + "\n");
    return names ? 0 : 1;
  }
  if (command == L"prune" && argc == 4) {
    kolva::prune_old_logs(path, kolva::kLogMaxAge, from_unix_ns(std::stoll(argv[3])));
    out("ok\n");
    return 0;
  }
  if (command == L"security") return show_security(path);
  if (command == L"write-log" && argc == 6) {
    // The service's own way to its log, with the file as its own fall-back.
    const std::uint64_t limit = std::stoull(argv[3]);
    auto log = kolva::make_log_output(
        kolva::open_chosen_log(kolva::LogFileChoice{.file = path, .held_folders = {}, .findings = {}}, path,
                               limit),
        limit);
    if (!log) {
      out("cannot open\n");
      return 1;
    }
    const int first = std::stoi(argv[4]);
    for (int n = first; n < first + std::stoi(argv[5]); ++n) {
      std::string line = fmt::format("line {:05} ", n);
      line.resize(49, 'x');
      log->write_line(line + "\n");
    }
    out("ok\n");
    return 0;
  }
  out("unknown command\n");
  return 2;
}
