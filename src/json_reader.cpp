#include "json_reader.hpp"

namespace kolva {

// Every input fails with the same fixed message; no value is returned.
std::expected<JsonValue, std::string> parse_json_document(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace kolva
