/*
 * Form checks for each kind of request, run after the request has been read. Every check returns
 * on its first failure with a text from the text namespace, so a request with several bad fields
 * reports only the earliest in check order. validate_command picks the checks by the request's
 * variant alternative; the adapter-name, text-field and gateway checks are also exported on their
 * own. Text is walked one UTF-8 sequence at a time through decode_utf8, and addresses go through
 * parse_ip_address.
 */
#include "protocol/validation.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/ip_address.hpp"
#include "base/utf8.hpp"

namespace kolva {

namespace {

// The texts of the refusals, all in one place.
namespace text {
constexpr std::string_view adapter_name_empty = "adapter_name must not be empty";
std::string adapter_name_too_long(std::string_view name) {
  return fmt::format("adapter_name '{}' exceeds 64 characters", name);
}
std::string adapter_name_invalid_character(std::string_view name, std::string_view character) {
  return fmt::format("adapter_name '{}' contains invalid character '{}'", name, character);
}
std::string field_empty(std::string_view field) {
  return fmt::format("{} must not be empty", field);
}
std::string field_control_character(std::string_view field) {
  return fmt::format("{} contains invalid character (newline/control char)", field);
}
std::string gateway_missing_prefix(std::string_view gateway) {
  return fmt::format("gateway '{}' is missing prefix length", gateway);
}
std::string gateway_invalid_address(std::string_view gateway) {
  return fmt::format("gateway '{}' has an invalid IP address part", gateway);
}
std::string gateway_invalid_prefix(std::string_view gateway) {
  return fmt::format("gateway '{}' has an invalid prefix length", gateway);
}
std::string gateway_prefix_too_long(std::string_view gateway, unsigned prefix) {
  return fmt::format("gateway '{}' prefix {} exceeds 128", gateway, prefix);
}
std::string dns_entry_invalid(std::string_view entry) {
  return fmt::format("dns entry '{}' is not a valid IP address", entry);
}
std::string server_ip_invalid(std::string_view entry) {
  return fmt::format("server_ip '{}' is not a valid IP address", entry);
}
constexpr std::string_view exe_path_empty = "exe_path must not be empty";
constexpr std::string_view server_port_zero =
    "server_port must be in range 1\xE2\x80\x93"
    "65535";  // EN DASH
}  // namespace text

// This is compared with the name's size in bytes before any character is decoded, so a name of 65
// ASCII letters is refused here.
constexpr std::size_t max_adapter_name_bytes = 64;
constexpr unsigned max_prefix_length = 128;

// Shortens the failure returns: each check returns fail(text) as its error value.
std::expected<void, std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Only ASCII letters, digits, underscore and hyphen pass. Any other code point is refused,
// including every one above 0x7F.
bool is_adapter_name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// This covers the C0 controls 0x00–0x1F, DEL and the C1 range 0x80–0x9F, so a tab or newline in a
// path fails.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Checks each entry in order and names the first one that parse_ip_address refuses. The caller's
// message lets DNS and server entries report under their own field name. An empty list passes.
std::expected<void, std::string> validate_addresses(const std::vector<std::string>& entries,
                                                    std::string (*message)(std::string_view)) {
  for (const auto& entry : entries) {
    if (!parse_ip_address(entry)) return fail(message(entry));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_adapter_name(std::string_view name) {
  if (name.empty()) return fail(std::string(text::adapter_name_empty));
  if (name.size() > max_adapter_name_bytes) return fail(text::adapter_name_too_long(name));
  // Steps by the decoded sequence length, so a two-byte character such as 'é' is quoted whole in
  // the refusal rather than as a lone byte.
  for (std::size_t pos = 0; pos < name.size();) {
    const DecodedChar ch = decode_utf8(name, pos);
    if (!is_adapter_name_char(ch.code_point))
      return fail(text::adapter_name_invalid_character(name, name.substr(pos, ch.length)));
    pos += ch.length;
  }
  return {};
}

std::expected<void, std::string> validate_text_field(std::string_view field_name, std::string_view value) {
  // An empty value is refused before the scan. Any other value passes only if no decoded code
  // point is a control character.
  if (value.empty()) return fail(text::field_empty(field_name));
  for (std::size_t pos = 0; pos < value.size();) {
    const DecodedChar ch = decode_utf8(value, pos);
    if (is_control(ch.code_point)) return fail(text::field_control_character(field_name));
    pos += ch.length;
  }
  return {};
}

std::expected<void, std::string> validate_gateway(std::string_view gateway) {
  const std::size_t slash = gateway.find('/');
  if (slash == std::string_view::npos) return fail(text::gateway_missing_prefix(gateway));
  if (!parse_ip_address(gateway.substr(0, slash))) return fail(text::gateway_invalid_address(gateway));
  const auto prefix = parse_prefix_length(gateway.substr(slash + 1));
  if (!prefix) return fail(text::gateway_invalid_prefix(gateway));
  if (*prefix > max_prefix_length) return fail(text::gateway_prefix_too_long(gateway, *prefix));
  return {};
}

// Dispatches on the active alternative; the three commands without fields always pass.
std::expected<void, std::string> validate_command(const HelperCommand& command) {
  struct Checks {
    std::expected<void, std::string> operator()(const TunUp& c) const {
      // Fields are checked as adapter name, gateway, DNS list, configuration path, executable
      // path, and the first failure is returned unchanged.
      if (auto r = validate_adapter_name(c.adapter_name); !r) return r;
      if (auto r = validate_gateway(c.gateway); !r) return r;
      if (auto r = validate_addresses(c.dns, text::dns_entry_invalid); !r) return r;
      if (auto r = validate_text_field("xray_config_path", c.xray_config_path); !r) return r;
      return validate_text_field("xray_exe_path", c.xray_exe_path);
    }
    std::expected<void, std::string> operator()(const TunDown& c) const {
      return validate_adapter_name(c.adapter_name);
    }
    std::expected<void, std::string> operator()(const InstallService& c) const {
      // The path gets no other check here; dispatch refuses the request anyway.
      if (c.exe_path.empty()) return fail(std::string(text::exe_path_empty));
      return {};
    }
    std::expected<void, std::string> operator()(const KillswitchEnable& c) const {
      // The adapter name first, although the addresses come first in the request.
      if (auto r = validate_adapter_name(c.adapter_name); !r) return r;
      if (auto r = validate_addresses(c.server_ips, text::server_ip_invalid); !r) return r;
      // The type already caps the port at 65535, so zero is the only value left to refuse.
      if (c.server_port == 0) return fail(std::string(text::server_port_zero));
      return {};
    }
    std::expected<void, std::string> operator()(const KillswitchDisable&) const { return {}; }
    std::expected<void, std::string> operator()(const ForceWfpFlush&) const { return {}; }
    std::expected<void, std::string> operator()(const Ping&) const { return {}; }
  };
  return std::visit(Checks{}, command);
}

}  // namespace kolva
