// tun_routes_probe.exe COMMAND [ARGS...]
//
// Each command prints the lines it logged as "log LEVEL TARGET MESSAGE", then its result:
//   configure-routes ADAPTER GATEWAY [BYPASS_IP...]   "ok" or "error: TEXT"
//   set-dns ADAPTER [SERVER...]                       "ok" or "error: TEXT"
//   resolve [HOST...]                                 "ips" and the bypass list as a JSON array
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../common/probe_output.hpp"
#include "base/logger.hpp"
#include "base/utf8_text.hpp"
#include "service/system_platforms.hpp"
#include "tunnel/tun_routes.hpp"

namespace {

using kolva::probe::out;

constexpr const char* usage =
    "usage: tun_routes_probe configure-routes ADAPTER GATEWAY [BYPASS_IP...] | set-dns ADAPTER [SERVER...] | "
    "resolve [HOST...]";

// Runs `op` with its log lines collected, prints them, then what `op` returned.
int logged(const std::function<std::string()>& op) {
  kolva::probe::LogLines lines;
  const std::string result = op();
  lines.print();
  out(result + "\n");
  return 0;
}

std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : "error: " + result.error();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(kolva::wide_to_utf8(argv[i]));
  if (args.empty()) return kolva::probe::refuse("tun_routes_probe", usage);
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const kolva::TunnelPlatform& tunnel = kolva::system_platforms().tunnel;
  if (cmd == "configure-routes" && rest.size() >= 2)
    return logged([&] {
      return outcome(
          kolva::configure_routes(tunnel.runner, rest[0], rest[1], {rest.begin() + 2, rest.end()}));
    });
  if (cmd == "set-dns" && !rest.empty())
    return logged([&] {
      return outcome(kolva::set_adapter_dns(tunnel.runner, rest[0], {rest.begin() + 1, rest.end()}));
    });
  if (cmd == "resolve")
    return logged(
        [&] { return "ips " + nlohmann::json(kolva::resolve_bypass_ips(tunnel.resolver, rest)).dump(); });
  return kolva::probe::refuse("tun_routes_probe",
                              "unknown command or missing arguments: " + cmd + "; " + usage);
}
