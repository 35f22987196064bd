// The network side of the tunnel bring-up: the proxy servers named in the xray configuration and
// their IPv4 addresses, fake-address recognition, the tunnel routes (with host routes that keep
// the proxy servers on the previous default route) and the adapter's DNS servers. The changes
// are made by PowerShell scripts written from fixed templates and judged by the marker words
// they print, never by their exit codes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.hpp"
#include "base/process_runner.hpp"

namespace kolva {

// Runs a script in "powershell" (a bare name, found as the platform finds one) with no profile,
// no prompts and no execution policy, an empty standard input and no time limit. The error is
// the reason PowerShell could not be started.
std::expected<ProcessOutput, std::string> run_powershell(ProcessRunner& runner, std::string_view script);

// The server addresses of the proxy outbounds in an xray configuration (strict JSON), as written
// there, without duplicates, in the order of first appearance. Anything that is not such a
// document gives fewer hosts or none.
std::vector<std::string> extract_bypass_hosts(std::string_view config_text);

// The system's name resolution.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of a host name (never an address literal) in the order the resolver gave
  // them, or the system's error text.
  virtual std::expected<std::vector<IpAddress>, std::string> lookup(std::string_view host) = 0;
};

// The IPv4 addresses of the hosts, dotted decimal, without duplicates, in the order first found.
// Address literals stand for themselves; a host that cannot be resolved is warned about and left
// out.
std::vector<std::string> resolve_bypass_ips(HostResolver& resolver, const std::vector<std::string>& hosts);

// Whether a dotted-decimal IPv4 address is one that a fake-IP DNS or a broken resolver hands
// out (198.18.0.0/15, loopback, 0.0.0.0, 240.0.0.0 and above, link-local). Any other text is not.
bool is_bogon(std::string_view address);

// Gives the adapter the gateway's address and prefix, keeps each bypass address on the previous
// default route, and routes the rest of IPv4 into the adapter. Succeeds only when the script saw
// the route to 8.8.8.8 leave through the adapter.
std::expected<void, std::string> configure_routes(ProcessRunner& runner, std::string_view adapter_name,
                                                  std::string_view gateway,
                                                  const std::vector<std::string>& bypass_ips);

// The entry's address in canonical text (dotted decimal, or compressed lower-case IPv6), or
// nothing, with a warning, when it is not an address.
std::optional<std::string> validate_dns_server(std::string_view entry);

// Each text between single quotes.
std::vector<std::string> quote_all(const std::vector<std::string>& texts);

// Sets the adapter's DNS servers; succeeds when the adapter then has IPv4 DNS servers.
std::expected<void, std::string> set_adapter_dns(ProcessRunner& runner, std::string_view adapter_name,
                                                 const std::vector<std::string>& servers);

#ifdef _WIN32
HostResolver& system_host_resolver();
#endif

}  // namespace kolva
