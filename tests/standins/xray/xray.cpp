// xray stand-in. Started as "xray.exe -c <config>", it records its run, creates its tunnel adapter
// in the simulated network state and runs until it is killed. "xray_scenario.json" can change
// that: {"exit_code": N} exits at once with N, before any adapter exists (as xray does on a bad
// configuration); {"exit_code": N, "after_ms": M} creates the adapter, runs M ms, removes the
// adapter and exits with N; "adapter_name" names the adapter. Without a name there, the adapter is
// named by the configuration ("settings"."name" of the first element of "inbounds" whose
// "protocol" is "tun"), else "xray0"; an adapter of that name already in the state is replaced. A
// configuration that cannot be read is no error here.
//
// Each run appends its arguments to "xray_calls.txt" and one JSON object to "xray_runs.txt":
// {"pid": ..., "arguments": [...], "xray_location_asset": "..." or null, "adapter": "..." or null}.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_text.hpp"
#include "network_state.hpp"

namespace {

using kolva::standin::wide_to_utf8;

// The variable's value; null when it is not set (an empty value is kept apart from that).
nlohmann::json environment_value(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
  value.resize(n);
  return wide_to_utf8(value);
}

std::string adapter_from_config(const std::vector<std::wstring>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != L"-c" && args[i] != L"-config") continue;
    auto text = kolva::standin::read_text_file(args[i + 1]);
    if (!text) break;
    auto config = nlohmann::json::parse(*text, nullptr, false);
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array()) break;
    for (const auto& inbound : config["inbounds"]) {
      if (!inbound.is_object() || inbound.value("protocol", "") != "tun") continue;
      if (inbound.contains("settings") && inbound["settings"].is_object() &&
          inbound["settings"].contains("name") && inbound["settings"]["name"].is_string())
        return inbound["settings"]["name"].get<std::string>();
      break;
    }
  }
  return "xray0";
}

std::uint64_t next_number(const nlohmann::json& adapters, const char* key, std::uint64_t floor) {
  std::uint64_t next = floor;
  for (const auto& a : adapters)
    if (a.is_object() && a.contains(key) && a[key].is_number_unsigned())
      next = std::max(next, a[key].get<std::uint64_t>() + 1);
  return next;
}

bool add_adapter(const std::string& name, DWORD pid) {
  kolva::standin::NetworkStateLock lock;
  if (!lock.held()) return false;
  auto state = kolva::standin::load_network_state();
  auto& adapters = state["adapters"];
  // An adapter of that name left behind by an earlier run is taken over, not doubled.
  adapters.erase(std::remove_if(adapters.begin(), adapters.end(),
                                [&](const nlohmann::json& a) { return a.value("name", "") == name; }),
                 adapters.end());
  adapters.push_back({{"name", name},
                      {"index", next_number(adapters, "index", 10)},
                      {"luid", next_number(adapters, "luid", 0x10000)},
                      {"status", "Up"},
                      {"owner", "xray"},
                      {"pid", pid}});
  return kolva::standin::save_network_state(state);
}

void remove_adapter(const std::string& name, DWORD pid) {
  kolva::standin::NetworkStateLock lock;
  if (!lock.held()) return;
  auto state = kolva::standin::load_network_state();
  auto& adapters = state["adapters"];
  adapters.erase(std::remove_if(adapters.begin(), adapters.end(),
                                [&](const nlohmann::json& a) {
                                  return a.value("name", "") == name && a.value("pid", 0u) == pid;
                                }),
                 adapters.end());
  kolva::standin::save_network_state(state);
}

void append_run(const nlohmann::json& run) {
  kolva::standin::write_file(kolva::standin::state_file(L"xray_runs.txt"), run.dump() + "\n", true);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  const nlohmann::json recorded = kolva::standin::utf8_arguments(args);
  kolva::standin::record_call(L"xray", recorded);

  const DWORD pid = GetCurrentProcessId();
  const auto scenario = kolva::standin::read_scenario(L"xray").value_or(nlohmann::json::object());
  const bool exits_at_once = scenario.contains("exit_code") && !scenario.contains("after_ms");
  const std::string name = scenario.contains("adapter_name") && scenario["adapter_name"].is_string()
                               ? scenario["adapter_name"].get<std::string>()
                               : adapter_from_config(args);

  nlohmann::json run = {{"pid", pid},
                        {"arguments", recorded},
                        {"xray_location_asset", environment_value(L"XRAY_LOCATION_ASSET")},
                        {"adapter", nullptr}};
  if (exits_at_once) {
    append_run(run);
    return static_cast<int>(scenario.value("exit_code", 0u));
  }
  if (!add_adapter(name, pid)) {
    append_run(run);
    std::fputs("Failed to start: cannot create the tun adapter\n", stderr);
    return 1;
  }
  run["adapter"] = name;
  append_run(run);
  std::puts("Xray started");
  std::fflush(stdout);

  if (!scenario.contains("after_ms")) {
    for (;;)
      Sleep(INFINITE);
  }
  Sleep(scenario.value("after_ms", 0u));
  remove_adapter(name, pid);
  return static_cast<int>(scenario.value("exit_code", 0u));
}
