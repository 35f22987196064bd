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
//   hold PID                opens PID with the right to wait on it, prints "holding", and keeps
//                           the handle until its standard input ends, so that the process stays
//                           one that can be opened after it has ended
//   handle-check            runs watchers as the service does, detached, twenty rounds over, for a
//                           process that ends by itself, one that kill_xray stops and an id that
//                           names no process; prints "no leak" once the process holds again the
//                           handles it held before, or "TYPE BEFORE -> AFTER" for each kind of
//                           handle that is still more
//   child-exit CODE, child-wait   the processes that handle-check watches
//   launch LOG              starts this program through the service's xray launcher, with its
//                           output appended to LOG, XRAY_LOCATION_ASSET set to "C:\new assets"
//                           over the probe's own "C:\old assets", and an inheritable event of the
//                           probe's whose handle goes as the configuration path; prints "exit N"
//                           and "handle used" when the child could set the event, else "handle
//                           unused"
//   -c HANDLE               the launched child: writes "to stdout" and "to stderr" to its two
//                           streams, "asset NAME=VALUE" for each XRAY_LOCATION_ASSET of its
//                           environment (in any letter case), then sets the event HANDLE, if it
//                           has it
//
// Output, one item a line: "xray N" for each process started, "log LEVEL TARGET MESSAGE" for
// each line logged, "event TEXT" for each event that reached the events slot, "exit N CODE" with
// the exit code that the system reports for each process started, "slot empty" or "slot held".
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/handle_count.hpp"
#include "../common/probe_output.hpp"
#include "base/log_files.hpp"
#include "base/logger.hpp"
#include "base/os_error.hpp"
#include "base/utf8_text.hpp"
#include "ipc/events.hpp"
#include "service/system_platforms.hpp"
#include "tunnel/tun_ctrl.hpp"
#include "tunnel/xray_supervision.hpp"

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
    out("error: start xray: " + kolva::os_error_text(error) + "\n");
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

// Starts this program again as "xray_probe child-exit CODE" or "child-wait": a process for a
// watcher to watch that ends by itself or runs until it is killed.
Xray start_child(const std::wstring& arguments) {
  std::wstring line = L"\"" + own_folder() + L"\\xray_probe.exe\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    out("error: start child: " + kolva::last_os_error_text() + "\n");
    ExitProcess(1);
  }
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

// The first rounds make what later ones reuse (the locks' events); after them every watcher must
// give back all it took, its thread included, whichever way its process ended.
int handle_check() {
  constexpr int kRounds = 20;
  std::atomic<int> finished = 0;
  kolva::set_log_observer([&](const kolva::LogRecord& r) {
    if (r.message.starts_with("[tun_ctrl] watcher: ")) ++finished;
  });
  // Bounded, so that a watcher that never reports fails the check instead of hanging it.
  bool late = false;
  auto until_finished = [&](int count) {
    for (int waited_ms = 0; finished.load() < count && !late; waited_ms += 10) {
      late = waited_ms >= 120'000;
      Sleep(10);
    }
  };
  int watched = 0;
  const kolva::TunnelPlatform& tunnel = kolva::system_platforms().tunnel;
  auto round = [&] {
    // The service holds the started process until the bring-up returns, so the watcher always
    // finds it; here until the watcher has reported it.
    Xray ends = start_child(L"child-exit 3");
    kolva::bind_xray_to_job(tunnel.xray, tunnel.job_slot, ends.pid);
    tunnel.start_watcher(ends.pid);
    until_finished(++watched);
    CloseHandle(ends.process);

    Xray killed = start_child(L"child-wait");
    kolva::bind_xray_to_job(tunnel.xray, tunnel.job_slot, killed.pid);
    tunnel.start_watcher(killed.pid);
    kolva::kill_xray(tunnel.runner, tunnel.expected_exits, tunnel.job_slot, killed.pid);
    until_finished(++watched);
    CloseHandle(killed.process);

    tunnel.start_watcher(999999);
    until_finished(++watched);
  };
  round();
  round();
  const auto before = kolva::probe::open_handles();
  for (int i = 0; i < kRounds; ++i)
    round();
  if (late) {
    kolva::set_log_observer({});
    return kolva::probe::refuse("xray_probe handle-check",
                                fmt::format("watcher {} did not report within 120 s", finished.load() + 1),
                                1);
  }
  // A watcher's thread ends a moment after its last line: wait for the count to come back, for as
  // long as a busy machine may need (a few lazily made lock events aside, see handle_count.hpp).
  std::string grown;
  for (int tries = 0; tries < 600; ++tries) {
    grown = kolva::probe::grown_handles(before, kolva::probe::open_handles(),
                                        {{"Event", kolva::probe::lazy_lock_events}});
    if (grown.empty()) break;
    Sleep(100);
  }
  kolva::set_log_observer({});
  out(grown.empty() ? "no leak\n" : grown + "\n");
  return 0;
}

int launch(const std::string& log) {
  SetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", L"C:\\old assets");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  auto opened = kolva::system_log_platform().open_append(kolva::path_from_utf8(log));
  if (!opened) return out("error: " + opened.error() + "\n"), 1;
  const kolva::XrayLaunch request{
      .exe_path = kolva::wide_to_utf8(own_folder() + L"\\xray_probe.exe"),
      .config_path = std::to_string(reinterpret_cast<std::uintptr_t>(event)),
      .location_asset = "C:\\new assets",
      .log_file = kolva::path_from_utf8(log),
      .log = std::move(*opened),
  };
  auto started = kolva::system_platforms().tunnel.launcher.spawn(request);
  if (!started) return out("error: " + started.error() + "\n"), 1;
  WaitForSingleObject(started->hold.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(started->hold.get(), &code);
  out("exit " + std::to_string(code) + "\n");
  out(WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? "handle used\n" : "handle unused\n");
  CloseHandle(event);
  return 0;
}

int launched_child(const std::string& handle) {
  out("to stdout\n");
  std::fputs("to stderr\n", stderr);
  std::fflush(stderr);
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::string variable = kolva::wide_to_utf8(entry);
      if (_strnicmp(variable.c_str(), "XRAY_LOCATION_ASSET=", 20) == 0) out("asset " + variable + "\n");
    }
    FreeEnvironmentStringsW(strings);
  }
  SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(handle))));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(kolva::wide_to_utf8(argv[i]));
  constexpr const char* usage =
      "usage: xray_probe supervise kill|self|close|replace [CONFIG] | watch PID | hold PID";
  if (args.empty()) return kolva::probe::refuse("xray_probe", usage);

  kolva::probe::LogLines lines;
  auto channel = kolva::EventChannel::make();
  kolva::EVENT_SENDER.try_set(channel.sender);

  const kolva::TunnelPlatform& tunnel = kolva::system_platforms().tunnel;
  std::vector<Xray> started;
  std::vector<std::thread> watchers;
  auto watch = [&](std::uint32_t pid) {
    watchers.emplace_back([&tunnel, pid] {
      kolva::watcher(
          tunnel.xray, tunnel.expected_exits,
          [](std::int32_t code, std::uint32_t exited) {
            kolva::push_event(kolva::xray_exited_event(code, exited));
          },
          pid);
    });
  };

  if (args[0] == "child-exit" && args.size() == 2) return std::stoi(args[1]);
  if (args[0] == "child-wait") {
    Sleep(INFINITE);
    return 0;
  }
  if (args[0] == "handle-check") return handle_check();
  if (args[0] == "launch" && args.size() == 2) return launch(args[1]);
  if (args[0] == "-c" && args.size() == 2) return launched_child(args[1]);
  if (args[0] == "hold" && args.size() == 2) {
    HANDLE held = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(args[1])));
    if (held == nullptr) return kolva::probe::refuse("xray_probe", "cannot open " + args[1]);
    out("holding\n");
    char rest[64];
    while (std::fread(rest, 1, sizeof rest, stdin) > 0) {
    }
    CloseHandle(held);
    return 0;
  }

  if (args[0] == "watch" && args.size() == 2) {
    watch(static_cast<std::uint32_t>(std::stoul(args[1])));
  } else if (args[0] == "supervise" && args.size() >= 2) {
    const std::string& how = args[1];
    if (how != "kill" && how != "self" && how != "close" && how != "replace")
      return kolva::probe::refuse("xray_probe", "unknown way to end xray: " + how + "; " + usage);
    const std::wstring config = kolva::utf8_to_wide(args.size() > 2 ? args[2] : "C:\\no-such-config.json");
    auto launch = [&] {
      Xray xray = start_xray(config);
      kolva::bind_xray_to_job(tunnel.xray, tunnel.job_slot, xray.pid);
      watch(xray.pid);
      started.push_back(xray);
      return xray;
    };
    Xray first = launch();
    if (how == "kill") {
      kolva::kill_xray(tunnel.runner, tunnel.expected_exits, tunnel.job_slot, first.pid);
    } else if (how == "close") {
      kolva::take_xray_job(tunnel.job_slot).reset();
    } else if (how == "replace") {
      Xray second = launch();
      watchers.front().join();
      kolva::kill_xray(tunnel.runner, tunnel.expected_exits, tunnel.job_slot, second.pid);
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
  out(kolva::take_xray_job(tunnel.job_slot) ? "slot held\n" : "slot empty\n");
  return 0;
}
