// log_files_probe.exe COMMAND [ARGS...]
//
//   own-time PATH        prints the entry's own last write in nanoseconds since 1970 (to the
//                        file system's precision), or "none"
//   is-link PATH         prints "link" or "no link"
//   prune DIR NOW        prunes DIR with the 48-hour limit, taking NOW (nanoseconds since 1970)
//                        as the current time; prints "ok"
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "../common/probe_output.hpp"
#include "base/log_files.hpp"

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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    out("usage: log_files_probe own-time PATH | is-link PATH | prune DIR NOW\n");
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
  if (command == L"prune" && argc == 4) {
    kolva::prune_old_logs(path, kolva::kLogMaxAge, from_unix_ns(std::stoll(argv[3])));
    out("ok\n");
    return 0;
  }
  out("unknown command\n");
  return 2;
}
