// The textual IP address forms that requests may carry, and the canonical text of an address.
// Read: IPv4 as a strict dotted quad (no leading zeros), IPv6 in the RFC 4291 text form (one
// "::", an IPv4 tail allowed). The whole text must be the address: no blanks, brackets, zone
// index or prefix.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kolva {

using Ipv4Address = std::array<std::uint8_t, 4>;   // network byte order
using Ipv6Address = std::array<std::uint8_t, 16>;  // network byte order
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

std::optional<Ipv4Address> parse_ipv4(std::string_view text);
std::optional<Ipv6Address> parse_ipv6(std::string_view text);
// IPv4 is tried first.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The prefix length after the "/" of an address with its prefix: a decimal number from 0 to 255,
// with at most one "+" before it and leading zeros allowed. Whether it fits the address is the
// caller's check.
std::optional<unsigned> parse_prefix_length(std::string_view text);

// An IPv6 address in the RFC 5952 form: lower case, no leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", and an IPv4-mapped address with its IPv4
// part in dotted decimal.
std::string format_ipv6(const Ipv6Address& address);
std::string format_ipv4(const Ipv4Address& address);

}  // namespace kolva
