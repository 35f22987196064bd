// xray_probe.exe COMMAND [ARGS...]: drives the supervision of xray under the real process and job
// facility, with the xray.exe and taskkill.exe stand-ins of its own folder.
//
//   supervise HOW [CONFIG]  starts "xray.exe -c CONFIG" (CONFIG defaults to a path that does not
//                           exist) with XRAY_LOCATION_ASSET set to the probe's folder, binds it to
//                           a job, runs a watcher for it and ends it by HOW:
//                             kill      kill_xray
//                             self      nothing: the stand-in ends by itself (its scenario)
//                             close     the job is taken out of the slot and closed
//                             replace   a second xray is started and bound, whose job replaces
//                                       the first's; then kill_xray stops the second
//   watch PID               runs a watcher for PID
//
// Output, one item a line: "xray N" for each process started, "log LEVEL TARGET MESSAGE" for
// each line logged, "event TEXT" for each event that reached the events slot, "exit N CODE" with
// the exit code that the system reports for each process started, "slot empty" or "slot held".
#include <windows.h>

#include <asio/io_context.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/probe_output.hpp"
#include "events.hpp"
#include "logger.hpp"
#include "utf8_text.hpp"
#include "xray_supervision.hpp"

namespace {

using kolva::probe::out;

std::wstring own_folder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\'));
}

struct Xray {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Starts the stand-in and returns once it has set itself up (its first line) or ended, so that
// what follows never races with its start.
Xray start_xray(const std::wstring& config) {
  const std::wstring folder = own_folder();
  SetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", folder.c_str());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
    out("error: pipe\n");
    ExitProcess(kolva::probe::refuse(
        "xray_probe", "cannot create a pipe (error " + std::to_string(GetLastError()) + ")", 1));
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + folder + L"\\xray.exe\" -c \"" + config + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    const DWORD error = GetLastError();
    out("error: start xray: " + std::to_string(error) + "\n");
    ExitProcess(kolva::probe::refuse(
        "xray_probe",
        "cannot start " + kolva::wide_to_utf8(folder) + "\\xray.exe (error " + std::to_string(error) + ")",
        1));
  }
  CloseHandle(write_end);
  CloseHandle(info.hThread);
  char c = 0;
  DWORD n = 0;
  while (ReadFile(read_end, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
  }
  CloseHandle(read_end);
  out("xray " + std::to_string(info.dwProcessId) + "\n");
  return {info.hProcess, info.dwProcessId};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(kolva::wide_to_utf8(argv[i]));
  constexpr const char* usage = "usage: xray_probe supervise kill|self|close|replace [CONFIG] | watch PID";
  if (args.empty()) return kolva::probe::refuse("xray_probe", usage);

  kolva::probe::LogLines lines;
  asio::io_context context;
  auto channel = kolva::EventChannel::make(context.get_executor());
  kolva::EVENT_SENDER.try_set(channel.sender);

  std::vector<Xray> started;
  std::vector<std::thread> watchers;
  auto watch = [&](std::uint32_t pid) { watchers.emplace_back([pid] { kolva::watcher(pid); }); };

  if (args[0] == "watch" && args.size() == 2) {
    watch(static_cast<std::uint32_t>(std::stoul(args[1])));
  } else if (args[0] == "supervise" && args.size() >= 2) {
    const std::string& how = args[1];
    if (how != "kill" && how != "self" && how != "close" && how != "replace")
      return kolva::probe::refuse("xray_probe", "unknown way to end xray: " + how + "; " + usage);
    const std::wstring config = kolva::utf8_to_wide(args.size() > 2 ? args[2] : "C:\\no-such-config.json");
    auto launch = [&] {
      Xray xray = start_xray(config);
      kolva::bind_xray_to_job(xray.pid);
      watch(xray.pid);
      started.push_back(xray);
      return xray;
    };
    Xray first = launch();
    if (how == "kill") {
      kolva::kill_xray(first.pid);
    } else if (how == "close") {
      kolva::take_xray_job().reset();
    } else if (how == "replace") {
      Xray second = launch();
      watchers.front().join();
      kolva::kill_xray(second.pid);
    }
  } else {
    return kolva::probe::refuse("xray_probe",
                                "unknown command or wrong arguments: " + args[0] + "; " + usage);
  }

  for (auto& w : watchers)
    if (w.joinable()) w.join();
  lines.print();
  while (auto event = channel.receiver.try_receive())
    out("event " + *event + "\n");
  for (const Xray& x : started) {
    DWORD code = 0;
    GetExitCodeProcess(x.process, &code);
    out("exit " + std::to_string(x.pid) + " " + std::to_string(code) + "\n");
    CloseHandle(x.process);
  }
  out(kolva::take_xray_job() ? "slot held\n" : "slot empty\n");
  return 0;
}
