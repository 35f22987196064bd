// The IPv6 null route: while the tunnel (IPv4 only) is up, a default IPv6 route into the loopback
// interface keeps IPv6 traffic from leaving beside it. "ipv6_backup.json" records that it is to
// be removed again.
#pragma once

#include <expected>
#include <string>

#include "base/process_runner.hpp"

namespace kolva {

// Writes the backup (saying the route is to be removed), then adds the route.
std::expected<void, std::string> block_ipv6(ProcessRunner& runner);

// Removes the route when the backup says so, then the backup. Without a readable backup it does
// nothing.
std::expected<void, std::string> restore_ipv6(ProcessRunner& runner);

// Run netsh; only a netsh that cannot be started is a failure, every exit of it is success.
std::expected<void, std::string> add_null_route(ProcessRunner& runner);
std::expected<void, std::string> remove_null_route(ProcessRunner& runner);

}  // namespace kolva
