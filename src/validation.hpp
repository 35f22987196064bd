// Form checks on a request that was read successfully, before it is dispatched.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "helper_command.hpp"

namespace kolva {

std::expected<void, std::string> validate_command(const HelperCommand& command);
std::expected<void, std::string> validate_adapter_name(std::string_view name);
std::expected<void, std::string> validate_text_field(std::string_view field_name, std::string_view value);

}  // namespace kolva
