/*
 * Placeholder command parsing that always fails and a debug form that always reads "?", plus a
 * response serialiser that writes only the ok field as JSON.
 */
#include "helper_command.hpp"

namespace kolva {

std::expected<HelperCommand, std::string> deserialize_helper_command(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}

std::string debug_form(const HelperCommand&) {
  return "?";
}

std::expected<std::string, std::string> serialize_helper_response(const HelperResponse& response) {
  nlohmann::json j;
  j["ok"] = response.ok;
  return j.dump();
}

}  // namespace kolva
