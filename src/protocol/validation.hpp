// Form checks on a request that was read successfully, before it is dispatched. Each yields
// success or the text of the first check that failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/helper_command.hpp"

namespace kolva {

std::expected<void, std::string> validate_command(const HelperCommand& command);
std::expected<void, std::string> validate_adapter_name(std::string_view name);
std::expected<void, std::string> validate_text_field(std::string_view field_name, std::string_view value);
// An address (IPv4 or IPv6) and a prefix length of at most 128, as "10.0.0.2/24".
std::expected<void, std::string> validate_gateway(std::string_view gateway);

}  // namespace kolva
