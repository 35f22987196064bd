// netsh stand-in. Knows the two command lines of the IPv6 null route:
//   interface ipv6 add route ::/0 interface=1 metric=1 store=active
//   interface ipv6 delete route ::/0 interface=1 store=active
// (any prefix and interface, keywords in any case). Adding a route that is present answers
// "The object already exists." with exit code 1, deleting one that is absent "Element not
// found." with exit code 1; otherwise "Ok." and 0. "netsh_scenario.json" can force another
// answer per verb: {"add": {"stdout": "...", "stderr": "...", "exit_code": 1}}, and then the
// state is left alone. Every other command line is refused as netsh refuses an unknown command.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "network_state.hpp"

namespace {

using kolva::standin::utf8_to_wide;
using kolva::standin::wide_to_utf8;
using kolva::standin::write_std;

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

int answer(const std::string& text, int code) {
  write_std(STD_OUTPUT_HANDLE, text + "\r\n\r\n");
  return code;
}

struct RouteCommand {
  bool add = false;
  std::string prefix;
  long interface_index = -1;
  long metric = 256;
  std::string store = "persistent";
};

// The route commands as netsh reads them: keyword=value pairs after the prefix, or values in order.
std::optional<RouteCommand> parse_route_command(const std::vector<std::wstring>& args) {
  if (args.size() < 5 || lower(args[0]) != L"interface" || lower(args[1]) != L"ipv6" ||
      lower(args[3]) != L"route")
    return std::nullopt;
  RouteCommand c;
  const std::wstring verb = lower(args[2]);
  if (verb != L"add" && verb != L"delete") return std::nullopt;
  c.add = verb == L"add";
  c.prefix = wide_to_utf8(lower(args[4]));
  if (c.prefix.starts_with("prefix=")) c.prefix = c.prefix.substr(7);
  for (std::size_t i = 5; i < args.size(); ++i) {
    const std::wstring arg = lower(args[i]);
    const auto eq = arg.find(L'=');
    if (eq == std::wstring::npos) return std::nullopt;
    const std::wstring key = arg.substr(0, eq), value = arg.substr(eq + 1);
    try {
      if (key == L"interface") {
        c.interface_index = std::stol(value);
      } else if (key == L"metric" && c.add) {
        c.metric = std::stol(value);
      } else if (key == L"store") {
        if (value != L"active" && value != L"persistent") return std::nullopt;
        c.store = wide_to_utf8(value);
      } else {
        return std::nullopt;
      }
    } catch (...) {
      return std::nullopt;
    }
  }
  if (c.interface_index < 0) return std::nullopt;
  return c;
}

bool same_route(const nlohmann::json& route, const RouteCommand& c) {
  return route.value("destination", "") == c.prefix &&
         route.value("interface_index", -1L) == c.interface_index;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  nlohmann::json recorded = nlohmann::json::array();
  for (const auto& a : args)
    recorded.push_back(wide_to_utf8(a));
  kolva::standin::record_call(L"netsh", recorded);

  auto command = parse_route_command(args);
  if (!command) {
    std::wstring line;
    for (const auto& a : args)
      line += (line.empty() ? L"" : L" ") + a;
    return answer("The following command was not found: " + wide_to_utf8(line) + ".", 1);
  }

  if (auto scenario = kolva::standin::read_scenario(L"netsh")) {
    const char* verb = command->add ? "add" : "delete";
    if (scenario->contains(verb) && (*scenario)[verb].is_object()) {
      const auto& forced = (*scenario)[verb];
      write_std(STD_OUTPUT_HANDLE, forced.value("stdout", ""));
      write_std(STD_ERROR_HANDLE, forced.value("stderr", ""));
      return static_cast<int>(forced.value("exit_code", 0u));
    }
  }

  kolva::standin::NetworkStateLock lock;
  if (!lock.held())
    return answer("The process cannot access the file because it is being used by another process.", 1);
  nlohmann::json state = kolva::standin::load_network_state();
  auto& routes = state["routes"];
  auto found = std::find_if(routes.begin(), routes.end(),
                            [&](const nlohmann::json& r) { return same_route(r, *command); });
  if (command->add) {
    if (found != routes.end()) return answer("The object already exists.", 1);
    routes.push_back({{"destination", command->prefix},
                      {"interface_index", command->interface_index},
                      {"next_hop", "::"},
                      {"metric", command->metric},
                      {"store", command->store},
                      {"owner", "netsh"}});
  } else {
    if (found == routes.end()) return answer("Element not found.", 1);
    routes.erase(found);
  }
  if (!kolva::standin::save_network_state(state))
    return answer("The system cannot write to the specified device.", 1);
  return answer("Ok.", 0);
}
