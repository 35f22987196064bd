/*
 * Turns the proxy configuration's outbound servers into IPv4 addresses and drives PowerShell to
 * reconfigure the tunnel adapter. extract_bypass_hosts walks the JSON and collects server
 * addresses. resolve_bypass_ips turns those into dotted-decimal IPv4 texts without duplicates.
 * configure_routes writes those addresses into a route script filled from a template, and
 * set_adapter_dns fills the DNS script with the quoted servers. Both scripts run through
 * run_and_log, which decodes and logs the output; success is decided only by marker text in
 * standard output, never by exit codes.
 */
#include "tunnel/tun_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "base/debug_form.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "base/utf8_text.hpp"
#include "tunnel/powershell_template.hpp"

namespace kolva {
namespace {

// Script output and resolution warnings go to the Windows target, while dropped DNS entries are
// logged under the general target.
constexpr const char* kTarget = TUN_CTRL_WINDOWS_LOG_TARGET;
constexpr const char* kDnsEntryTarget = TUN_CTRL_LOG_TARGET;

// Every text this module logs or returns, and the script templates (powershell_template.hpp).
namespace text {
constexpr char resolve_failed[] = "[tun_ctrl] resolve bypass host '{}' failed: {}";
constexpr char gateway_missing_prefix[] = "gateway '{}' missing prefix";
constexpr char gateway_not_ipv4[] = "gateway '{}' not IPv4";
constexpr char gateway_bad_prefix[] = "gateway '{}' bad prefix";
constexpr char spawn_failed[] = "spawn powershell: {}";
constexpr char routes_output[] = "[tun_ctrl] configure_routes output: {}";
constexpr char routes_stderr[] = "[tun_ctrl] configure_routes stderr: {}";
constexpr char routes_not_verified[] = "routing not verified: {}";
constexpr char dns_entry_dropped[] = "[tun_ctrl] dropping invalid DNS server '{}'";
constexpr char dns_output[] = "[tun_ctrl] set_adapter_dns output: {}";
constexpr char dns_stderr[] = "[tun_ctrl] set_adapter_dns stderr: {}";
constexpr char dns_not_assigned[] = "DNS not assigned: {}";

constexpr std::string_view verified = "VERIFIED";
constexpr std::string_view unverified = "UNVERIFIED";
// The DNS script prints this prefix only when the adapter reports at least one IPv4 server
// afterwards; its "ERR:" lines never contain it.
constexpr std::string_view dns_set = "DNS-SET=";

// {0} a bypass address.
constexpr std::string_view bypass_route_line =
    "New-NetRoute -DestinationPrefix '{0}/32' -InterfaceIndex $pidx -NextHop $gw -RouteMetric 1 -PolicyStore "
    "ActiveStore -ErrorAction SilentlyContinue | Out-Null\n";

// {0} adapter name, {1} address, {2} prefix length, {3} bypass block, {4} next hop.
constexpr std::string_view route_script =
    "$ErrorActionPreference='Continue'\n"
    "$ifn='{0}'\n"
    "for($i=0;$i -lt 30;$i++){ if(Get-NetAdapter -Name $ifn -ErrorAction SilentlyContinue){break}; "
    "Start-Sleep "
    "-Milliseconds 200 }\n"
    "if(-not (Get-NetAdapter -Name $ifn -ErrorAction SilentlyContinue)){ Write-Output 'ERR:no-adapter'; exit "
    "4 }\n"
    "$def = Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Sort-Object "
    "RouteMetric,InterfaceMetric | Select-Object -First 1\n"
    "if(-not $def){ Write-Output 'ERR:no-default-route'; exit 3 }\n"
    "$gw=$def.NextHop; $pidx=$def.ifIndex\n"
    "Set-NetIPInterface -InterfaceAlias $ifn -AddressFamily IPv4 -DadTransmits 0 -ErrorAction "
    "SilentlyContinue\n"
    "Get-NetIPAddress -InterfaceAlias $ifn -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Remove-NetIPAddress "
    "-Confirm:$false -ErrorAction SilentlyContinue\n"
    "New-NetIPAddress -InterfaceAlias $ifn -IPAddress {1} -PrefixLength {2} -ErrorAction SilentlyContinue | "
    "Out-Null\n"
    "for($i=0;$i -lt 25;$i++){ if((Get-NetIPAddress -InterfaceAlias $ifn -IPAddress {1} -ErrorAction "
    "SilentlyContinue).AddressState -eq 'Preferred'){break}; Start-Sleep -Milliseconds 200 }\n"
    "{3}$widx=(Get-NetAdapter -Name $ifn -ErrorAction SilentlyContinue).ifIndex\n"
    "$best=$null\n"
    "for($r=0;$r -lt 12;$r++){\n"
    "  New-NetRoute -DestinationPrefix '0.0.0.0/1' -InterfaceAlias $ifn -NextHop {4} -RouteMetric 0 "
    "-PolicyStore "
    "ActiveStore -ErrorAction SilentlyContinue | Out-Null\n"
    "  New-NetRoute -DestinationPrefix '128.0.0.0/1' -InterfaceAlias $ifn -NextHop {4} -RouteMetric 0 "
    "-PolicyStore ActiveStore -ErrorAction SilentlyContinue | Out-Null\n"
    "  $best=(Find-NetRoute -RemoteIPAddress '8.8.8.8' -ErrorAction SilentlyContinue | Select-Object -First "
    "1).InterfaceIndex\n"
    "  if($best -eq $widx){ break }\n"
    "  Start-Sleep -Milliseconds 500\n"
    "}\n"
    "if($best -eq $widx){ Write-Output 'VERIFIED' } else { Write-Output ('UNVERIFIED best='+$best+' "
    "tun='+$widx) }\n";

// {0} adapter name, {1} the quoted servers joined by ",".
constexpr std::string_view dns_script =
    "$ErrorActionPreference='Continue'\n"
    "$ifn='{0}'\n"
    "for($i=0;$i -lt 30;$i++){ if(Get-NetAdapter -Name $ifn -ErrorAction SilentlyContinue){break}; "
    "Start-Sleep "
    "-Milliseconds 200 }\n"
    "if(-not (Get-NetAdapter -Name $ifn -ErrorAction SilentlyContinue)){ Write-Output 'ERR:no-adapter'; exit "
    "4 }\n"
    "Set-DnsClientServerAddress -InterfaceAlias $ifn -ServerAddresses {1} -ErrorAction Stop\n"
    "$cur=(Get-DnsClientServerAddress -InterfaceAlias $ifn -AddressFamily IPv4 -ErrorAction "
    "SilentlyContinue).ServerAddresses\n"
    "if($cur){ Write-Output ('DNS-SET='+($cur -join ',')) } else { Write-Output 'ERR:dns-empty' }\n";
}  // namespace text

// These options come before the script text, which run_powershell appends as the single final
// argument after "-Command".
const std::vector<std::string> kPowershellOptions = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                     "Bypass", "-Command"};
// Outbound protocols excluded from bypass extraction. Any other non-empty protocol text counts as
// a proxy.
constexpr std::array<std::string_view, 4> kNonProxyProtocols = {"dns", "freedom", "loopback", "blackhole"};

// The last member of that name, as a lookup into a map would find it; nothing unless `value` is
// an object.
const JsonValue* member(const JsonValue& value, std::string_view key) {
  // Arrays, strings and other non-object values give null, so callers can chain lookups through
  // absent or mistyped members without extra checks.
  const auto* object = std::get_if<JsonObject>(&value.value);
  if (object == nullptr) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [name, item] : *object)
    if (name == key) found = &item;
  return found;
}

// A missing member, a non-string value and an empty string all give null, so callers need only one
// check.
const std::string* non_empty_string(const JsonValue* value) {
  if (value == nullptr) return nullptr;
  const auto* s = std::get_if<std::string>(&value->value);
  return s != nullptr && !s->empty() ? s : nullptr;
}

// An outbound whose protocol is missing, not a string or empty is not a proxy and is skipped.
// "freedom" is excluded, while any other text, such as "socks", counts.
bool is_proxy_protocol(const JsonValue& outbound) {
  const std::string* protocol = non_empty_string(member(outbound, "protocol"));
  return protocol != nullptr && std::find(kNonProxyProtocols.begin(), kNonProxyProtocols.end(), *protocol) ==
                                    kNonProxyProtocols.end();
}

// Compares exact text and keeps first-appearance order, so "Example.com" and "example.com" both
// stay, while a later repeat of either is dropped.
void append_unique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// The gateway split into its address and prefix length; configure_routes gives the adapter exactly
// this address.
struct Gateway {
  Ipv4Address address;
  unsigned prefix;
};

std::expected<Gateway, std::string> parse_gateway(std::string_view gateway) {
  const auto slash = gateway.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(fmt::format(text::gateway_missing_prefix, gateway));
  const auto address = parse_ipv4(gateway.substr(0, slash));
  if (!address) return std::unexpected(fmt::format(text::gateway_not_ipv4, gateway));
  const auto prefix = parse_prefix_length(gateway.substr(slash + 1));
  if (!prefix) return std::unexpected(fmt::format(text::gateway_bad_prefix, gateway));
  return Gateway{*address, *prefix};
}

// The last octet plus one; 255 wraps to 0 and the third octet stays as it is.
Ipv4Address next_hop(Ipv4Address address) {
  address[3] = static_cast<std::uint8_t>(address[3] + 1);
  return address;
}

// Both streams after lossy UTF-8 decoding and still untrimmed; callers search standard_output for
// the marker words.
struct DecodedOutput {
  std::string standard_output;
  std::string standard_error;
};

// The two log formats, so each script's logged lines name the step that produced them.
struct OutputLines {
  fmt::format_string<std::string_view> output;
  fmt::format_string<std::string_view> error;
};

// Runs a script and logs what it printed; the error is the failed start's message.
std::expected<DecodedOutput, std::string> run_and_log(ProcessRunner& runner, const std::string& script,
                                                      const OutputLines& lines) {
  // A non-zero exit code is not an error here. Only a failure to start becomes one, and callers
  // judge the result by the markers instead.
  auto outcome = run_powershell(runner, script);
  if (!outcome) return std::unexpected(fmt::format(text::spawn_failed, outcome.error()));
  DecodedOutput decoded{utf8_lossy(outcome->standard_output), utf8_lossy(outcome->standard_error)};
  // Standard output is logged every time, even when empty; standard error is logged only when
  // something other than white space remains.
  log_info(kTarget, lines.output, trim_unicode_white_space(decoded.standard_output));
  if (const auto err = trim_unicode_white_space(decoded.standard_error); !err.empty())
    log_warn(kTarget, lines.error, std::string_view(err));
  return decoded;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Copies the fixed option list and appends the script as one argument, so this code never splits
// the script text.
std::expected<ProcessOutput, std::string> run_powershell(ProcessRunner& runner, std::string_view script) {
  std::vector<std::string> arguments = kPowershellOptions;
  arguments.emplace_back(script);
  return runner.run("powershell", arguments);
}

// Text that does not parse, or a missing or non-array "outbounds", gives an empty list rather than
// an error.
std::vector<std::string> extract_bypass_hosts(std::string_view config_text) {
  std::vector<std::string> hosts;
  const auto document = parse_json_document(config_text);
  if (!document) return hosts;
  const JsonValue* outbounds = member(*document, "outbounds");
  const auto* list = outbounds != nullptr ? std::get_if<JsonArray>(&outbounds->value) : nullptr;
  if (list == nullptr) return hosts;
  for (const JsonValue& outbound : *list) {
    if (!is_proxy_protocol(outbound)) continue;
    const JsonValue* settings = member(outbound, "settings");
    if (settings == nullptr) continue;
    // For each proxy outbound, the addresses in "settings.vnext" and "settings.servers" are
    // collected first, then "settings.address". Entries without a non-empty string address are
    // skipped silently.
    for (const char* key : {"vnext", "servers"}) {
      const JsonValue* servers = member(*settings, key);
      const auto* entries = servers != nullptr ? std::get_if<JsonArray>(&servers->value) : nullptr;
      if (entries == nullptr) continue;
      for (const JsonValue& server : *entries)
        if (const std::string* address = non_empty_string(member(server, "address")))
          append_unique(hosts, *address);
    }
    if (const std::string* address = non_empty_string(member(*settings, "address")))
      append_unique(hosts, *address);
  }
  return hosts;
}

std::vector<std::string> resolve_bypass_ips(HostResolver& resolver, const std::vector<std::string>& hosts) {
  std::vector<std::string> ips;
  for (const std::string& host : hosts) {
    std::vector<IpAddress> addresses;
    // Literals never reach the resolver, whose lookup is meant for host names only.
    if (auto literal = parse_ip_address(host)) {
      addresses.push_back(*literal);
    } else if (auto found = resolver.lookup(host)) {
      addresses = std::move(*found);
    } else {
      // The host is the configuration's text as written, and the resolver's message may quote it.
      log_warn(kTarget, text::resolve_failed, escape_control_characters(host),
               escape_control_characters(found.error()));
      continue;
    }
    // IPv6 results are dropped, so a host that resolves only to IPv6 contributes nothing and gets
    // no warning.
    for (const IpAddress& address : addresses)
      if (const auto* v4 = std::get_if<Ipv4Address>(&address)) append_unique(ips, format_ipv4(*v4));
  }
  return ips;
}

bool is_bogon(std::string_view address) {
  const auto parsed = parse_ipv4(address);
  if (!parsed) return false;
  const auto [a, b, c, d] = *parsed;
  return (a == 198 && (b == 18 || b == 19)) || a == 127 || (a == 0 && b == 0 && c == 0 && d == 0) ||
         a > 239 || (a == 169 && b == 254);
}

std::expected<void, std::string> configure_routes(ProcessRunner& runner, std::string_view adapter_name,
                                                  std::string_view gateway,
                                                  const std::vector<std::string>& bypass_ips) {
  // The gateway is checked before any script runs, so a malformed gateway changes nothing on the
  // system.
  const auto parsed = parse_gateway(gateway);
  if (!parsed) return std::unexpected(parsed.error());
  std::string bypass_block;
  // Each bypass address becomes a host route through the previous default route's gateway and
  // interface. The script adds these before the tunnel's half-space routes, so the proxy servers
  // stay reachable outside the tunnel.
  for (const std::string& ip : bypass_ips)
    bypass_block += fill_powershell_template(text::bypass_route_line, {ip});
  const std::string script = fill_powershell_template(
      text::route_script, {adapter_name, format_ipv4(parsed->address), std::to_string(parsed->prefix),
                           bypass_block, format_ipv4(next_hop(parsed->address))});
  const auto output = run_and_log(runner, script, {text::routes_output, text::routes_stderr});
  if (!output) return std::unexpected(output.error());
  // "UNVERIFIED" contains "VERIFIED" as a substring, so the negative marker must be absent too;
  // otherwise a failed check would pass.
  if (contains(output->standard_output, text::verified) &&
      !contains(output->standard_output, text::unverified))
    return {};
  // The error carries the trimmed output, for example the "ERR:no-default-route" line or the
  // "UNVERIFIED best=... tun=..." line.
  return std::unexpected(
      fmt::format(text::routes_not_verified, trim_unicode_white_space(output->standard_output)));
}

std::optional<std::string> validate_dns_server(std::string_view entry) {
  const auto parsed = parse_ip_address(trim_unicode_white_space(entry));
  if (!parsed) {
    log_warn(kDnsEntryTarget, text::dns_entry_dropped, escape_control_characters(entry));
    return std::nullopt;
  }
  // The text is rebuilt from the parsed value, so only canonical address text reaches the DNS
  // script, never the entry's own characters.
  if (const auto* v4 = std::get_if<Ipv4Address>(&*parsed)) return format_ipv4(*v4);
  return format_ipv6(std::get<Ipv6Address>(*parsed));
}

std::vector<std::string> quote_all(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  quoted.reserve(texts.size());
  for (const std::string& t : texts)
    quoted.push_back("'" + t + "'");
  return quoted;
}

std::expected<void, std::string> set_adapter_dns(ProcessRunner& runner, std::string_view adapter_name,
                                                 const std::vector<std::string>& servers) {
  const std::string list = fmt::format("{}", fmt::join(quote_all(servers), ","));
  const std::string script = fill_powershell_template(text::dns_script, {adapter_name, list});
  const auto output = run_and_log(runner, script, {text::dns_output, text::dns_stderr});
  if (!output) return std::unexpected(output.error());
  // Only the marker matters. An "ERR:" line, or a Set-DnsClientServerAddress failure that stops
  // the script through "-ErrorAction Stop", leaves the marker absent and produces the error.
  if (contains(output->standard_output, text::dns_set)) return {};
  return std::unexpected(
      fmt::format(text::dns_not_assigned, trim_unicode_white_space(output->standard_output)));
}

}  // namespace kolva
