/*
 * Decodes UTF-8 leniently into code points, with each ill-formed part becoming one U+FFFD, and
 * then re-encodes them as UTF-8, as UTF-16, or lower-cased through the unicode_case tables.
 * decode_one and decode_lossy are the shared first step of every conversion. in_ranges answers the
 * cased and case-ignorable lookups that the final-sigma rule needs. On Windows, wide strings go to
 * UTF-8 with unpaired surrogates replaced.
 */
#include "utf8_text.hpp"

#include <algorithm>
#include <vector>

#include "env_var.hpp"
#include "unicode_case_tables.hpp"

namespace kolva {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed sequence at `pos`; on an ill-formed one returns nothing and sets
// `length` to the maximal subpart to skip (at least one byte).
std::optional<char32_t> decode_one(std::string_view s, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  // A length of one by default makes ASCII bytes and rejected lead bytes advance a single byte.
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  // lo and hi bound only the second byte: E0 needs A0 or more to refuse overlong forms, ED needs
  // 9F or less to refuse surrogates, F0 needs 90 or more, and F4 needs 8F or less to stay within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and the bare continuation bytes 80 to BF never start a sequence.
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text fails with length covering the bytes accepted so
    // far; for example, E2 82 at the end yields length 2 and one U+FFFD for both bytes.
    if (pos + k >= s.size()) return std::nullopt;
    unsigned char b = byte(pos + k);
    if (b < lo || b > hi) return std::nullopt;
    // From the third byte on, any continuation byte is accepted.
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    length = k + 1;
  }
  return cp;
}

// For example, U+00E9 encodes as C3 A9: 0xE9 >> 6 = 3 gives C3, and 0xE9 & 0x3F = 0x29 gives A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  // Each byte yields at most one code point.
  out.reserve(s.size());
  std::size_t pos = 0, length = 0;
  while (pos < s.size()) {
    auto cp = decode_one(s, pos, length);
    out.push_back(cp.value_or(kReplacement));
    pos += length;
  }
  return out;
}

// The table must be sorted by first with no overlaps. upper_bound finds the first range starting
// after cp, so only the range before it can hold cp. With ranges 41-5A and 61-7A, 62 lands in the
// second range, while 5F is past the end of the first and so is not found. An empty table gives
// false.
bool in_ranges(const unicode_case::CodeRange* table, std::size_t count, char32_t cp) {
  const auto* end = table + count;
  const auto* it = std::upper_bound(table, end, cp,
                                    [](char32_t c, const unicode_case::CodeRange& r) { return c < r.first; });
  return it != table && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) {
  return in_ranges(unicode_case::kCased, unicode_case::kCasedCount, cp);
}
bool is_case_ignorable(char32_t cp) {
  return in_ranges(unicode_case::kCaseIgnorable, unicode_case::kCaseIgnorableCount, cp);
}

// True when, skipping case-ignorable characters from `first` towards `last`, a cased one comes next.
template <typename It>
bool case_ignorable_then_cased(It first, It last) {
  // A character that is both case-ignorable and cased is skipped here rather than counted as
  // cased.
  auto it = std::find_if_not(first, last, is_case_ignorable);
  return it != last && is_cased(*it);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t cp : decode_lossy(bytes))
    append_utf8(out, cp);
  return out;
}

std::string to_lower_full(std::string_view text) {
  using namespace unicode_case;
  const std::vector<char32_t> cps = decode_lossy(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    // ASCII is lowered without the tables: adding 32 maps 'A' (0x41) to 'a' (0x61).
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
      // rbegin() + (size - i) points at cps[i - 1], so the first call looks backwards from the
      // sigma and the second looks forwards; "ΟΣ" ends a word after a cased letter and gets ς.
      bool final_form =
          case_ignorable_then_cased(cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i), cps.rend()) &&
          !case_ignorable_then_cased(cps.begin() + static_cast<std::ptrdiff_t>(i + 1), cps.end());
      append_utf8(out, final_form ? 0x3C2 : 0x3C3);
      continue;
    }
    const auto* multi_end = kLowerMulti + kLowerMultiCount;
    // The multi-character mappings are searched linearly and before the single table, so an entry
    // here wins.
    const auto* multi =
        std::find_if(kLowerMulti, multi_end, [cp](const LowerMulti& m) { return m.from == cp; });
    if (multi != multi_end) {
      for (char32_t to : multi->to)
        if (to != 0) append_utf8(out, to);
      continue;
    }
    const auto* single_end = kLowerSingle + kLowerSingleCount;
    // lower_bound needs kLowerSingle sorted by from; a code point with no entry is written
    // unchanged.
    const auto* single = std::lower_bound(kLowerSingle, single_end, cp,
                                          [](const LowerPair& p, char32_t c) { return p.from < c; });
    append_utf8(out, single != single_end && single->from == cp ? single->to : cp);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t cp : decode_lossy(text)) {
    // For example, U+1F600 minus 0x10000 is 0xF600, and its top ten bits (0x3D) and low ten bits
    // (0x200) give D83D DE00.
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

#ifdef _WIN32
// wchar_t is 16 bits on Windows, so the text copies unit by unit into a u16string. The exact
// conversion is tried first, and the repair below runs only when it fails.
std::string wide_to_utf8(std::wstring_view text) {
  std::u16string u(text.begin(), text.end());
  if (auto exact = utf16_to_utf8(u)) return *exact;
  for (std::size_t i = 0; i < u.size(); ++i) {
    bool high = u[i] >= 0xD800 && u[i] <= 0xDBFF;
    // A high surrogate followed by a low one is a valid pair: it is kept, and its second unit is
    // skipped.
    bool paired = high && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF;
    if (paired) {
      ++i;
    } else if (u[i] >= 0xD800 && u[i] <= 0xDFFF) {
      u[i] = 0xFFFD;
    }
  }
  return *utf16_to_utf8(u);
}
#endif

}  // namespace kolva
