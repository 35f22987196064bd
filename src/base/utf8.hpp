// The one UTF-8 decoder and encoder of the service. The strict JSON reader, the lossy
// conversions (utf8_text.hpp), the debug form, validation and the logger's filter syntax all
// step through text with decode_utf8 and write code points with append_utf8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kolva {

inline constexpr char32_t replacement_character = 0xFFFD;

// One step of decoding, of UTF-8 here or of UTF-16 (utf8_text.cpp).
struct DecodedChar {
  char32_t code_point;  // U+FFFD where the text is not well-formed
  std::size_t length;   // code units taken, at least one
  bool valid;
};

// Decodes the character at p (p < end). Overlong forms, surrogates, code points past U+10FFFF
// and cut-off sequences are not well-formed; for them the length is that of the maximal
// ill-formed subpart, so that a lossy conversion puts one U+FFFD where the Unicode standard
// recommends it, and the next step starts at the first byte that may begin a character.
inline DecodedChar decode_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code_point = 0;
  // Bounds of the second byte; every later byte is a plain continuation byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {replacement_character, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (p + i == end || p[i] < low || p[i] > high) return {replacement_character, i, false};
    low = 0x80;
    high = 0xBF;
    code_point = (code_point << 6) | (p[i] & 0x3Fu);
  }
  return {code_point, length, true};
}

// The character that starts at byte `pos` of `text` (pos < text.size()).
inline DecodedChar decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  return decode_utf8(data + pos, data + text.size());
}

// `code_point` must be a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Well-formed UTF-8 throughout.
inline bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar decoded = decode_utf8(text, pos);
    if (!decoded.valid) return false;
    pos += decoded.length;
  }
  return true;
}

}  // namespace kolva
