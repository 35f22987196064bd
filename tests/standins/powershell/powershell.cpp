// powershell stand-in. Started as "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -Command SCRIPT", it recognises the service's network scripts by their lines and applies
// their effect to the simulated network state, printing the marker words that the real scripts
// print (lines end with CR LF, as PowerShell writes them into a pipe):
//   the route script: waits up to 30 x 200 ms for the adapter ("ERR:no-adapter", exit 4), takes
//     the default route 0.0.0.0/0 of the lowest metric ("ERR:no-default-route", exit 3), gives the
//     adapter its IPv4 address (a prefix length above 32 is refused, as New-NetIPAddress refuses
//     it), adds each bypass host route through the default route and the two /1 routes through
//     the adapter, and prints "VERIFIED"; without the address the /1 routes cannot be added and it
//     prints "UNVERIFIED best=<default route's interface> tun=<adapter's index>";
//   the DNS script: waits for the adapter the same way, sets its DNS servers and prints
//     "DNS-SET=" with the IPv4 ones joined by "," or "ERR:dns-empty";
//   the tear-down's DNS reset: drops the adapter's DNS servers when the adapter is there, prints
//     nothing;
//   the tear-down's route removal: removes every route to each of its "A.B.C.D/32" prefixes,
//     prints nothing.
// "powershell_scenario.json" can force the answer to a script ({"route": {...}, "dns": {...},
// "dns_reset": {...}, "route_removal": {...}} with "stdout", "stderr" and "exit_code"); then the
// state is left alone. Any other
// command line or script is refused on standard error with exit code 1. Every run is recorded.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "network_state.hpp"

namespace {

using kolva::standin::wide_to_utf8;
using kolva::standin::write_std;
using nlohmann::json;

const std::vector<std::wstring> kOptions = {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass",
                                            L"-Command"};

int say(const std::string& line, int code = 0) {
  write_std(STD_OUTPUT_HANDLE, line + "\r\n");
  return code;
}

int refuse(const std::string& why) {
  write_std(STD_ERROR_HANDLE, why + "\r\n");
  return 1;
}

std::vector<std::string> lines_of(const std::string& script) {
  std::vector<std::string> lines;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return s;
}

// What a script asks for, read from its lines.
struct Script {
  enum class Kind { route, dns, dns_reset, route_removal } kind;
  std::string adapter;
  // The route script.
  std::string address;
  int prefix_length = 0;
  std::vector<std::string> bypass;
  std::string next_hop;
  // The DNS script.
  std::vector<std::string> servers;
  // The route removal.
  std::vector<std::string> removed;
};

const char* scenario_key(Script::Kind kind) {
  switch (kind) {
    case Script::Kind::route:
      return "route";
    case Script::Kind::dns:
      return "dns";
    case Script::Kind::dns_reset:
      return "dns_reset";
    case Script::Kind::route_removal:
      return "route_removal";
  }
  return "";
}

std::optional<Script> read_script(const std::string& text) {
  static const std::regex adapter_line(R"(^\$ifn='([^']*)'$)");
  static const std::regex address_line(
      R"(^New-NetIPAddress -InterfaceAlias \$ifn -IPAddress (\S+) -PrefixLength (\d+) -ErrorAction SilentlyContinue \| Out-Null$)");
  static const std::regex bypass_line(
      R"(^New-NetRoute -DestinationPrefix '([0-9.]+)/32' -InterfaceIndex \$pidx -NextHop \$gw -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction SilentlyContinue \| Out-Null$)");
  static const std::regex tunnel_line(
      R"(^  New-NetRoute -DestinationPrefix '0\.0\.0\.0/1' -InterfaceAlias \$ifn -NextHop (\S+) -RouteMetric 0 -PolicyStore ActiveStore -ErrorAction SilentlyContinue \| Out-Null$)");
  static const std::regex dns_line(
      R"(^Set-DnsClientServerAddress -InterfaceAlias \$ifn -ServerAddresses (\S+) -ErrorAction Stop$)");
  static const std::regex quoted("'([^']*)'");
  static const std::regex reset_line(
      R"(^  Set-DnsClientServerAddress -InterfaceAlias \$ifn -ResetServerAddresses -ErrorAction SilentlyContinue$)");
  static const std::regex removal_line(
      R"(^Remove-NetRoute -DestinationPrefix '([0-9.]+/32)' -Confirm:\$false -ErrorAction SilentlyContinue$)");

  Script s{};
  bool has_adapter = false, has_address = false, has_tunnel = false, has_dns = false, has_verify = false,
       has_reset = false;
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, adapter_line)) {
      s.adapter = m[1];
      has_adapter = true;
    } else if (std::regex_match(line, m, address_line)) {
      s.address = m[1];
      s.prefix_length = std::stoi(m[2].str().substr(0, 4));
      has_address = true;
    } else if (std::regex_match(line, m, bypass_line)) {
      s.bypass.push_back(m[1]);
    } else if (std::regex_match(line, m, tunnel_line)) {
      s.next_hop = m[1];
      has_tunnel = true;
    } else if (line.starts_with("if($best -eq $widx){ Write-Output 'VERIFIED' }")) {
      has_verify = true;
    } else if (std::regex_match(line, m, dns_line)) {
      const std::string list = m[1];
      for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it)
        s.servers.push_back((*it)[1]);
      has_dns = true;
    } else if (std::regex_match(line, m, reset_line)) {
      has_reset = true;
    } else if (std::regex_match(line, m, removal_line)) {
      s.removed.push_back(m[1]);
    }
  }
  if (!s.removed.empty() && !has_adapter && !has_address && !has_tunnel && !has_dns && !has_reset) {
    s.kind = Script::Kind::route_removal;
    return s;
  }
  if (!has_adapter || !s.removed.empty()) return std::nullopt;
  if (has_reset && !has_address && !has_tunnel && !has_dns) {
    s.kind = Script::Kind::dns_reset;
    return s;
  }
  if (has_address && has_tunnel && has_verify && !has_dns) {
    s.kind = Script::Kind::route;
    return s;
  }
  if (has_dns && !has_address && !has_tunnel) {
    s.kind = Script::Kind::dns;
    return s;
  }
  return std::nullopt;
}

std::optional<json> find_adapter(const json& state, const std::string& name) {
  for (const auto& a : state["adapters"])
    if (a.is_object() && a.contains("name") && a["name"].is_string() &&
        lower(a["name"].get<std::string>()) == lower(name))
      return a;
  return std::nullopt;
}

// The scripts' wait for the adapter: 30 looks, 200 ms apart.
std::optional<json> wait_for_adapter(const std::string& name) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (attempt > 0) Sleep(200);
    kolva::standin::NetworkStateLock lock;
    if (auto adapter = find_adapter(kolva::standin::load_network_state(), name)) return adapter;
  }
  return std::nullopt;
}

bool has_route(const json& routes, const std::string& destination, long long interface_index) {
  return std::any_of(routes.begin(), routes.end(), [&](const json& r) {
    return r.value("destination", "") == destination && r.value("interface_index", -1LL) == interface_index;
  });
}

void add_route(json& routes, const std::string& destination, long long interface_index,
               const std::string& next_hop, int metric) {
  // New-NetRoute refuses a route that is there already; the script ignores that.
  if (has_route(routes, destination, interface_index)) return;
  routes.push_back({{"destination", destination},
                    {"interface_index", interface_index},
                    {"next_hop", next_hop},
                    {"metric", metric},
                    {"store", "active"},
                    {"owner", "powershell"}});
}

int run_route_script(const Script& s) {
  const auto adapter = wait_for_adapter(s.adapter);
  if (!adapter) return say("ERR:no-adapter", 4);
  const long long adapter_index = adapter->value("index", 0LL);
  const std::string alias = adapter->value("name", s.adapter);

  kolva::standin::NetworkStateLock lock;
  if (!lock.held()) return refuse("network state is locked");
  json state = kolva::standin::load_network_state();
  json& routes = state["routes"];
  const json* best_default = nullptr;
  for (const auto& r : routes)
    if (r.value("destination", "") == "0.0.0.0/0" &&
        (best_default == nullptr || r.value("metric", 0LL) < best_default->value("metric", 0LL)))
      best_default = &r;
  if (best_default == nullptr) return say("ERR:no-default-route", 3);
  const long long default_index = best_default->value("interface_index", 0LL);
  const std::string gateway = best_default->value("next_hop", "");

  json& addresses = state["addresses"];
  json kept = json::array();
  for (const auto& a : addresses)
    if (lower(a.value("interface_alias", "")) != lower(alias) ||
        a.value("ip", "").find(':') != std::string::npos)
      kept.push_back(a);
  const bool address_set = s.prefix_length <= 32;
  if (address_set)
    kept.push_back({{"interface_alias", alias}, {"ip", s.address}, {"prefix_length", s.prefix_length}});
  addresses = kept;

  for (const auto& ip : s.bypass)
    add_route(routes, ip + "/32", default_index, gateway, 1);
  // Without an address on the adapter the next hop is not reachable through it.
  if (address_set) {
    add_route(routes, "0.0.0.0/1", adapter_index, s.next_hop, 0);
    add_route(routes, "128.0.0.0/1", adapter_index, s.next_hop, 0);
  }
  if (!kolva::standin::save_network_state(state)) return refuse("cannot write the network state");
  if (address_set) return say("VERIFIED");
  return say("UNVERIFIED best=" + std::to_string(default_index) + " tun=" + std::to_string(adapter_index));
}

int run_dns_script(const Script& s) {
  const auto adapter = wait_for_adapter(s.adapter);
  if (!adapter) return say("ERR:no-adapter", 4);
  const std::string alias = adapter->value("name", s.adapter);

  kolva::standin::NetworkStateLock lock;
  if (!lock.held()) return refuse("network state is locked");
  json state = kolva::standin::load_network_state();
  json kept = json::array();
  for (const auto& d : state["dns_servers"])
    if (lower(d.value("interface_alias", "")) != lower(alias)) kept.push_back(d);
  kept.push_back({{"interface_alias", alias}, {"servers", s.servers}});
  state["dns_servers"] = kept;
  if (!kolva::standin::save_network_state(state)) return refuse("cannot write the network state");

  std::string ipv4;
  for (const auto& server : s.servers)
    if (server.find(':') == std::string::npos) ipv4 += (ipv4.empty() ? "" : ",") + server;
  return ipv4.empty() ? say("ERR:dns-empty") : say("DNS-SET=" + ipv4);
}

int run_dns_reset(const Script& s) {
  kolva::standin::NetworkStateLock lock;
  if (!lock.held()) return refuse("network state is locked");
  json state = kolva::standin::load_network_state();
  const auto adapter = find_adapter(state, s.adapter);
  if (!adapter) return 0;
  const std::string alias = adapter->value("name", s.adapter);
  json kept = json::array();
  for (const auto& d : state["dns_servers"])
    if (lower(d.value("interface_alias", "")) != lower(alias)) kept.push_back(d);
  state["dns_servers"] = kept;
  return kolva::standin::save_network_state(state) ? 0 : refuse("cannot write the network state");
}

int run_route_removal(const Script& s) {
  kolva::standin::NetworkStateLock lock;
  if (!lock.held()) return refuse("network state is locked");
  json state = kolva::standin::load_network_state();
  json kept = json::array();
  for (const auto& r : state["routes"])
    if (std::find(s.removed.begin(), s.removed.end(), r.value("destination", "")) == s.removed.end())
      kept.push_back(r);
  state["routes"] = kept;
  return kolva::standin::save_network_state(state) ? 0 : refuse("cannot write the network state");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  json recorded = json::array();
  for (const auto& a : args)
    recorded.push_back(wide_to_utf8(a));
  kolva::standin::record_call(L"powershell", recorded);

  if (args.size() != kOptions.size() + 1 || !std::equal(kOptions.begin(), kOptions.end(), args.begin()))
    return refuse("powershell stand-in: unexpected command line");
  const auto script = read_script(wide_to_utf8(args.back()));
  if (!script) return refuse("powershell stand-in: unrecognised script");

  if (auto scenario = kolva::standin::read_scenario(L"powershell")) {
    const char* which = scenario_key(script->kind);
    if (scenario->contains(which) && (*scenario)[which].is_object()) {
      const auto& forced = (*scenario)[which];
      write_std(STD_OUTPUT_HANDLE, forced.value("stdout", ""));
      write_std(STD_ERROR_HANDLE, forced.value("stderr", ""));
      return static_cast<int>(forced.value("exit_code", 0u));
    }
  }
  switch (script->kind) {
    case Script::Kind::route:
      return run_route_script(*script);
    case Script::Kind::dns:
      return run_dns_script(*script);
    case Script::Kind::dns_reset:
      return run_dns_reset(*script);
    case Script::Kind::route_removal:
      return run_route_removal(*script);
  }
  return 1;
}
