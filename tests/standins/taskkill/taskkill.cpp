// taskkill stand-in. Knows "/PID n" (repeatable), "/F" and "/T" (accepted, no tree is walked), in
// any letter case and with "/" or "-". With /F each process is terminated with exit code 1, as
// taskkill does; a process that is not running (gone, or ended and only still referenced) is "not
// found". Messages and exit codes are those of the English taskkill: 0 when every process was
// ended, 128 when one was not found, 1 for any other failure or a bad command line.
// "taskkill_scenario.json" can force the answer: {"stdout": "...", "stderr": "...",
// "exit_code": 1, "terminate": false}; with "terminate" true the processes are still ended,
// silently. Every run is recorded in "taskkill_calls.txt".
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_text.hpp"
#include "network_state.hpp"

namespace {

using kolva::standin::lower;
using kolva::standin::wide_to_utf8;
using kolva::standin::write_std;

constexpr int kNotFound = 128;
constexpr DWORD kStillActive = 259;

int usage_error(const std::string& first_line) {
  write_std(STD_ERROR_HANDLE, first_line + "\r\nType \"TASKKILL /?\" for usage.\r\n");
  return 1;
}

bool running(HANDLE process) {
  DWORD code = 0;
  return WaitForSingleObject(process, 0) == WAIT_TIMEOUT && GetExitCodeProcess(process, &code) &&
         code == kStillActive;
}

enum class Outcome { terminated, not_found, refused };

Outcome terminate(DWORD pid, bool force, bool quiet) {
  const std::string id = std::to_string(pid);
  HANDLE process =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  const DWORD open_error = GetLastError();
  if (process == nullptr && open_error == ERROR_ACCESS_DENIED) {
    if (!quiet)
      write_std(STD_ERROR_HANDLE, "ERROR: The process with PID " + id +
                                      " could not be terminated.\r\nReason: Access is denied.\r\n");
    return Outcome::refused;
  }
  // A process that has ended but is still referenced is no longer listed, so it is not found.
  if (process == nullptr || !running(process)) {
    if (process != nullptr) CloseHandle(process);
    if (!quiet) write_std(STD_ERROR_HANDLE, "ERROR: The process \"" + id + "\" not found.\r\n");
    return Outcome::not_found;
  }
  Outcome outcome = Outcome::terminated;
  if (!force) {
    if (!quiet)
      write_std(STD_ERROR_HANDLE,
                "ERROR: The process with PID " + id +
                    " could not be terminated.\r\nReason: This process can only be terminated "
                    "forcefully (with /F option).\r\n");
    outcome = Outcome::refused;
  } else if (!TerminateProcess(process, 1)) {
    // It may have ended by itself meanwhile.
    const bool gone = !running(process);
    if (!quiet)
      write_std(STD_ERROR_HANDLE, gone ? "ERROR: The process \"" + id + "\" not found.\r\n"
                                       : "ERROR: The process with PID " + id +
                                             " could not be terminated.\r\nReason: Access is denied.\r\n");
    outcome = gone ? Outcome::not_found : Outcome::refused;
  } else if (!quiet) {
    write_std(STD_OUTPUT_HANDLE, "SUCCESS: The process with PID " + id + " has been terminated.\r\n");
  }
  CloseHandle(process);
  return outcome;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  const nlohmann::json recorded = kolva::standin::utf8_arguments(args);
  kolva::standin::record_call(L"taskkill", recorded);

  bool force = false;
  std::vector<DWORD> pids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::wstring option = lower(args[i]);
    if (option.size() > 1 && option[0] == L'-') option[0] = L'/';
    if (option == L"/f" || option == L"/t") {
      force = force || option == L"/f";
    } else if (option == L"/pid") {
      if (i + 1 == args.size()) return usage_error("ERROR: Invalid syntax. Value expected for '/PID'.");
      const std::wstring value = args[++i];
      if (value.empty() || value.size() > 10 || !std::all_of(value.begin(), value.end(), iswdigit) ||
          std::stoull(value) > 0xFFFFFFFFull)
        return usage_error("ERROR: Invalid syntax. Value expected for '/PID'.");
      pids.push_back(static_cast<DWORD>(std::stoull(value)));
    } else {
      return usage_error("ERROR: Invalid argument/option - '" + wide_to_utf8(args[i]) + "'.");
    }
  }
  if (pids.empty()) return usage_error("ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.");

  const auto scenario = kolva::standin::read_scenario(L"taskkill");
  const bool quiet = scenario.has_value();
  if (scenario && !scenario->value("terminate", false)) pids.clear();

  bool not_found = false, refused = false;
  for (DWORD pid : pids) {
    const Outcome outcome = terminate(pid, force, quiet);
    not_found = not_found || outcome == Outcome::not_found;
    refused = refused || outcome == Outcome::refused;
  }
  if (scenario) {
    write_std(STD_OUTPUT_HANDLE, scenario->value("stdout", ""));
    write_std(STD_ERROR_HANDLE, scenario->value("stderr", ""));
    return static_cast<int>(scenario->value("exit_code", 0u));
  }
  return not_found ? kNotFound : refused ? 1 : 0;
}
