/*
 * Converts and checks environment text. It provides a strict UTF-16 to UTF-8 conversion and a
 * UTF-8 check built on utf8_sequence_length. Off Windows, read_env_var returns a variable only
 * when getenv finds it and its bytes pass that check.
 */
#include "env_var.hpp"

#include <cstdint>
#include <cstdlib>

#include "utf8.hpp"

namespace kolva {

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    // A high surrogate must be followed by a low one; the pair is combined and ++i skips the low
    // unit.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t length = *p < 0x80 ? 1 : utf8_sequence_length(p, end);
    // A sequence length of zero is taken as ill-formed and ends the check.
    if (length == 0) return false;
    p += length;
  }
  return true;
}

#ifndef _WIN32
std::optional<std::string> read_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace kolva
