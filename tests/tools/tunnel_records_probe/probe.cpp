// tunnel_records_probe.exe [--appdata DIR] COMMAND [ARGS...]
//
// --appdata sets "APPDATA" inside the probe (Wine puts the profile's folder there at start-up,
// whatever the caller's environment says), so that each test has a state directory of its own.
//
// Operations (each prints the lines it logged as "log LEVEL TARGET MESSAGE", then "ok" or
// "error: TEXT"):
//   dns-apply | dns-restore | ipv6-block | ipv6-restore
// The policy value, for setting up and checking (HKLM\SOFTWARE\Policies\Microsoft\Windows NT\DNSClient):
//   reg-set TYPE HEXDATA      writes DisableSmartNameResolution raw (the key is created)
//   reg-get                   prints "no key", "no value" or "TYPE HEXDATA"
//   reg-delete-key            removes the key (and its values)
//   reg-query                 reads the value through the service's own registry access and
//                             prints "TYPE HEXDATA", or "error N" with the system's error code
// The process runner:
//   run PROGRAM [ARGS...]     prints {"exit_code":N,"stdout":HEX,"stderr":HEX} or "error: TEXT"
//   handle-check              prints "no leak" when running children (ending, not found,
//                             refused) many times leaves the process's handles as they were, or
//                             "TYPE BEFORE -> AFTER" for each kind of handle that grew
//   inherit-check             starts "tunnel_records_probe signal HANDLE" with an inheritable
//                             event of its own and prints "leaked" when the child could use it
//   inherit-check-plain       the same through a plain CreateProcessW that inherits every
//                             inheritable handle: shows that the check can see a leak
// The child side:
//   echo-args [ARGS...]       prints its arguments as a JSON array
//   zero-write                writes nothing to both streams, then "after" to each
//   flood N                   writes N bytes to standard output and N to standard error, interleaved
//   exit CODE                 ends with that exit code (decimal or 0x hexadecimal)
//   signal HANDLE             sets the event with that handle value, if it has one
#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../common/handle_count.hpp"
#include "../common/probe_output.hpp"
#include "base/logger.hpp"
#include "base/os_error.hpp"
#include "base/process_runner.hpp"
#include "base/registry.hpp"
#include "base/utf8_text.hpp"
#include "service/system_platforms.hpp"
#include "tunnel/dns_protection.hpp"
#include "tunnel/ipv6_block.hpp"

namespace {

using kolva::probe::out;

constexpr const wchar_t* kKey = L"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr const wchar_t* kValue = L"DisableSmartNameResolution";

std::string hex(const void* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

int operation(const std::function<std::expected<void, std::string>()>& op) {
  kolva::probe::LogLines lines;
  auto result = op();
  lines.print();
  out(result ? "ok\n" : "error: " + result.error() + "\n");
  return 0;
}

int reg_set(const std::string& type, const std::string& hexdata) {
  std::vector<BYTE> data;
  for (std::size_t i = 0; i + 1 < hexdata.size(); i += 2)
    data.push_back(static_cast<BYTE>(std::stoul(hexdata.substr(i, 2), nullptr, 16)));
  HKEY key;
  if (LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
      s != ERROR_SUCCESS) {
    out("error: create\n");
    return kolva::probe::refuse("tunnel_records_probe",
                                "cannot create the policy key (error " + std::to_string(s) + ")", 1);
  }
  LSTATUS s = RegSetValueExW(key, kValue, 0, std::stoul(type), data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (s == ERROR_SUCCESS) return out("ok\n"), 0;
  out("error: set\n");
  return kolva::probe::refuse("tunnel_records_probe",
                              "cannot set the policy value (error " + std::to_string(s) + ")", 1);
}

int reg_get() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return out("no key\n"), 0;
  BYTE data[4096];
  DWORD type = 0, size = sizeof data;
  LSTATUS s = RegQueryValueExW(key, kValue, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) return out("no value\n"), 0;
  out(std::to_string(type) + " " + hex(data, size) + "\n");
  return 0;
}

int reg_query() {
  auto key = kolva::system_registry().open_local_machine_key(kolva::wide_to_utf8(kKey),
                                                             kolva::registry_access::kKeyRead);
  if (!key) return out("error " + std::to_string(key.error()) + "\n"), 0;
  auto value = (*key)->query_value(kolva::wide_to_utf8(kValue));
  if (!value) return out("error " + std::to_string(value.error()) + "\n"), 0;
  out(std::to_string(value->type) + " " + hex(value->data.data(), value->data.size()) + "\n");
  return 0;
}

int reg_delete_key() {
  LSTATUS s = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  out(s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND ? "ok\n" : "error: delete\n");
  return 0;
}

int run(const std::string& program, const std::vector<std::string>& args) {
  auto result = kolva::system_process_runner().run(program, args);
  if (!result) return out("error: " + result.error() + "\n"), 0;
  nlohmann::json j = {{"exit_code", result->exit_code},
                      {"stdout", hex(result->standard_output.data(), result->standard_output.size())},
                      {"stderr", hex(result->standard_error.data(), result->standard_error.size())}};
  out(j.dump() + "\n");
  return 0;
}

// Runs children that end, fail to start and are refused, many rounds over, and compares the handles
// held before and after: every path must close what it opened (a few lazily made lock events
// aside, see handle_count.hpp).
int handle_check() {
  constexpr int kRounds = 20;
  auto& runner = kolva::system_process_runner();
  auto round = [&] {
    (void)runner.run("tunnel_records_probe", {"exit", "3"});
    (void)runner.run("no_such_program_anywhere", {});
    (void)runner.run("C:\\quoted\" x", {});
  };
  // The first rounds open what later ones reuse (Wine keeps one handle more after the second).
  round();
  round();
  const auto before = kolva::probe::open_handles();
  for (int i = 0; i < kRounds; ++i)
    round();
  const std::string grown = kolva::probe::grown_handles(before, kolva::probe::open_handles(),
                                                        {{"Event", kolva::probe::lazy_lock_events}});
  out(grown.empty() ? "no leak\n" : grown + "\n");
  return 0;
}

int inherit_check(bool plain) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  if (plain) {
    std::wstring line = kolva::utf8_to_wide("\"tunnel_records_probe\" signal " + value);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      return out("error: start: " + kolva::last_os_error_text() + "\n"), 0;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  } else if (auto result = kolva::system_process_runner().run("tunnel_records_probe", {"signal", value});
             !result) {
    return out("error: " + result.error() + "\n"), 0;
  }
  out(WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? "leaked\n" : "not inherited\n");
  CloseHandle(event);
  return 0;
}

// A write of nothing, then text: a reader that took the empty read for the end would lose the text.
int zero_write() {
  DWORD w = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &w, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "", 0, &w, nullptr);
  Sleep(200);
  out("after");
  std::fputs("after", stderr);
  return 0;
}

int flood(std::size_t n) {
  std::string chunk(4096, 'o'), echunk(4096, 'e');
  HANDLE o = GetStdHandle(STD_OUTPUT_HANDLE), e = GetStdHandle(STD_ERROR_HANDLE);
  for (std::size_t done = 0; done < n; done += chunk.size()) {
    DWORD len = static_cast<DWORD>(std::min(chunk.size(), n - done)), w;
    WriteFile(e, echunk.data(), len, &w, nullptr);
    WriteFile(o, chunk.data(), len, &w, nullptr);
  }
  return 0;
}

int run_command(std::vector<std::string> args) {
  if (args.size() >= 2 && args[0] == "--appdata") {
    SetEnvironmentVariableW(L"APPDATA", kolva::utf8_to_wide(args[1]).c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty())
    return kolva::probe::refuse("tunnel_records_probe", "no command (see the head of probe.cpp)");
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const kolva::TunnelPlatform& tunnel = kolva::system_platforms().tunnel;
  if (cmd == "dns-apply") return operation([&] { return kolva::apply_dns_protection(tunnel.registry); });
  if (cmd == "dns-restore")
    return operation([&] { return kolva::restore_smart_resolution(tunnel.registry); });
  if (cmd == "ipv6-block") return operation([&] { return kolva::block_ipv6(tunnel.runner); });
  if (cmd == "ipv6-restore") return operation([&] { return kolva::restore_ipv6(tunnel.runner); });
  if (cmd == "reg-set" && rest.size() == 2) return reg_set(rest[0], rest[1]);
  if (cmd == "reg-get") return reg_get();
  if (cmd == "reg-delete-key") return reg_delete_key();
  if (cmd == "reg-query") return reg_query();
  if (cmd == "run" && !rest.empty()) return run(rest[0], {rest.begin() + 1, rest.end()});
  if (cmd == "handle-check") return handle_check();
  if (cmd == "inherit-check") return inherit_check(false);
  if (cmd == "inherit-check-plain") return inherit_check(true);
  if (cmd == "echo-args") return out(nlohmann::json(rest).dump() + "\n"), 0;
  if (cmd == "zero-write") return zero_write();
  if (cmd == "flood" && rest.size() == 1) return flood(std::stoull(rest[0]));
  if (cmd == "exit" && rest.size() == 1) ExitProcess(static_cast<UINT>(std::stoul(rest[0], nullptr, 0)));
  if (cmd == "signal" && rest.size() == 1) {
    SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(rest[0]))));
    return 0;
  }
  return kolva::probe::refuse("tunnel_records_probe", "unknown command or wrong arguments: " + cmd);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(kolva::wide_to_utf8(argv[i]));
  try {
    return run_command(std::move(args));
  } catch (const std::exception& e) {
    // A number that does not parse, for instance.
    return kolva::probe::refuse("tunnel_records_probe", std::string("bad argument: ") + e.what());
  }
}
