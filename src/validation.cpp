/*
 * Each check accepts every input, returning success without looking at its arguments.
 */
#include "validation.hpp"

namespace kolva {

std::expected<void, std::string> validate_command(const HelperCommand&) {
  return {};
}
std::expected<void, std::string> validate_adapter_name(std::string_view) {
  return {};
}
std::expected<void, std::string> validate_text_field(std::string_view, std::string_view) {
  return {};
}

}  // namespace kolva
