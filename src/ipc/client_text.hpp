// Text that a client chose, or that was built from what it sent, as an argument of a log line.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "base/debug_form.hpp"

namespace kolva {

// Formats with its control characters and line separators escaped, so that a client cannot
// break a log line or forge one; the answer on the pipe keeps the text as it is. The escaping
// is done while the line is formatted, where running out of memory costs that line and nothing
// else.
struct ClientText {
  std::string_view text;
};

}  // namespace kolva

template <>
struct fmt::formatter<kolva::ClientText> : fmt::formatter<std::string_view> {
  auto format(const kolva::ClientText& client_text, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(kolva::escape_control_characters(client_text.text),
                                                    context);
  }
};
