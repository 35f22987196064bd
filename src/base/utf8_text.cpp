/*
 * Implements the whole-text conversions of utf8_text.hpp on top of decode_utf8 and append_utf8:
 * lossy UTF-8 rewriting, UTF-8 to and from UTF-16, full lower-casing and White_Space trimming.
 * to_lower_full first decodes the whole text into code points, so that the final-sigma rule can
 * look both before and after each capital sigma. The case and white-space checks binary-search the
 * sorted range tables of unicode_tables.hpp.
 */
#include "base/utf8_text.hpp"

#include <algorithm>
#include <vector>

#include "base/unicode_tables.hpp"

namespace kolva {
namespace {

// Each ill-formed subpart becomes one U+FFFD, so there are never more code points than bytes and
// the reserve covers them all.
std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar decoded = decode_utf8(s, pos);
    out.push_back(decoded.code_point);
    pos += decoded.length;
  }
  return out;
}

// The code point that starts at text[pos]; an unpaired surrogate is not valid.
DecodedChar decode_utf16(std::u16string_view text, std::size_t pos) {
  const char16_t unit = text[pos];
  if (unit < 0xD800 || unit > 0xDFFF) return {unit, 1, true};
  // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600.
  if (unit <= 0xDBFF && pos + 1 < text.size() && text[pos + 1] >= 0xDC00 && text[pos + 1] <= 0xDFFF)
    return {0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[pos + 1]) - 0xDC00), 2, true};
  // A lone low surrogate, or a high one without a low after it, takes one unit, so the next unit
  // is decoded on its own.
  return {replacement_character, 1, false};
}

std::optional<std::string> convert_utf16(std::u16string_view text, bool replace_unpaired) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar decoded = decode_utf16(text, pos);
    // In strict mode the first unpaired surrogate discards everything converted so far.
    if (!decoded.valid && !replace_unpaired) return std::nullopt;
    append_utf8(out, decoded.code_point);
    pos += decoded.length;
  }
  return out;
}

// upper_bound finds the first range starting after cp, so only the range before it can hold cp;
// the table must be sorted by first and free of overlaps. With ranges [0x41,0x5A] and [0x61,0x7A],
// cp 0x50 lands on the first range; cp 0x30 leaves it at begin and gives false.
bool in_ranges(std::span<const unicode::CodeRange> table, char32_t cp) {
  const auto it = std::ranges::upper_bound(table, cp, {}, &unicode::CodeRange::first);
  return it != table.begin() && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) {
  return in_ranges(unicode::kCased, cp);
}
bool is_case_ignorable(char32_t cp) {
  return in_ranges(unicode::kCaseIgnorable, cp);
}

// True when, skipping case-ignorable characters from `first` towards `last`, a cased one comes next.
template <typename It>
bool case_ignorable_then_cased(It first, It last) {
  auto it = std::find_if_not(first, last, is_case_ignorable);
  return it != last && is_cased(*it);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const DecodedChar decoded = decode_utf8(bytes, pos);
    append_utf8(out, decoded.code_point);
    pos += decoded.length;
  }
  return out;
}

std::string to_lower_full(std::string_view text) {
  using namespace unicode;
  const std::vector<char32_t> cps = decode_lossy(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp < 0x80) {
      // ASCII fast path: 'A'..'Z' become 'a'..'z' by adding 32, and everything else below 0x80 is
      // kept.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
      // The reverse iterator rbegin + (size - i) points at cps[i-1], so the first scan walks
      // backwards from just before the sigma. The second scan walks forward from just after it.
      // For "ΟΣ." the sigma has a cased letter before it and none after it, so it becomes U+03C2.
      bool final_form =
          case_ignorable_then_cased(cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i), cps.rend()) &&
          !case_ignorable_then_cased(cps.begin() + static_cast<std::ptrdiff_t>(i + 1), cps.end());
      append_utf8(out, final_form ? 0x3C2 : 0x3C3);
      continue;
    }
    // Mappings to several code points are searched first, linearly; unused slots of `to` are zero
    // and are skipped.
    const auto multi = std::ranges::find(kLowerMulti, cp, &LowerMulti::from);
    if (multi != kLowerMulti.end()) {
      for (char32_t to : multi->to)
        if (to != 0) append_utf8(out, to);
      continue;
    }
    // kLowerSingle must be sorted by from; a code point with no entry is copied unchanged.
    const auto single = std::ranges::lower_bound(kLowerSingle, cp, {}, &CasePair::from);
    append_utf8(out, single != kLowerSingle.end() && single->from == cp ? single->to : cp);
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return in_ranges(unicode::kWhiteSpace, c);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // begin starts past the end and end at zero, so a text holding only White_Space, or an empty
  // one, yields an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8(text, pos);
    if (!is_unicode_white_space(c.code_point)) {
      begin = std::min(begin, pos);
      // Moves to just after each non-white character, so the last one found fixes the end.
      end = pos + c.length;
    }
    pos += c.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar decoded = decode_utf8(text, pos);
    pos += decoded.length;
    char32_t cp = decoded.code_point;
    // Above the BMP a code point splits into a surrogate pair: 0x1F600 minus 0x10000 is 0xF600,
    // giving D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  return convert_utf16(text, false);
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  // With replacement on, convert_utf16 never returns nullopt, so the dereference always has a
  // value.
  return *convert_utf16(text, true);
}

}  // namespace kolva
