/*
 * Fills the tunnel's PowerShell templates by copying the text one character at a time and putting
 * a value in place of each single-digit placeholder.
 */
#include "tunnel/powershell_template.hpp"

#include <vector>

namespace kolva {

std::string fill_powershell_template(std::string_view script_template,
                                     std::initializer_list<std::string_view> values) {
  const std::vector<std::string_view> args(values);
  std::string out;
  out.reserve(script_template.size() + 256);
  for (std::size_t i = 0; i < script_template.size(); ++i) {
    const char c = script_template[i];
    // Only the three-character form {D} matches. With two values, "{1}" becomes the second value,
    // while "{2}" and "{12}" are copied unchanged.
    if (c == '{' && i + 2 < script_template.size() && script_template[i + 2] == '}' &&
        script_template[i + 1] >= '0' && script_template[i + 1] <= '9') {
      const auto index = static_cast<std::size_t>(script_template[i + 1] - '0');
      if (index < args.size()) {
        out += args[index];
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace kolva
