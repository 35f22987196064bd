/*
 * Parses IPv4 and IPv6 address text with a cursor that reads one part at a time and rewinds when a
 * part fails. That lets the IPv6 reader try an IPv4 tail and fall back to a hex group at the same
 * spot. The public parsers succeed only when the cursor has consumed the whole text. Formatting
 * turns 16 bytes into eight groups, prints an IPv4-mapped address with a dotted tail, and replaces
 * the longest run of zero groups with "::".
 */
#include "base/ip_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace kolva {

namespace {

// A cursor that reads address parts; a failed part leaves it where it was, so the caller can
// try another reading of the same bytes.
class AddressCursor {
 public:
  explicit AddressCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Consumes c only when it is the next byte.
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // One to three decimal digits, 0 to 255, no leading zero.
  std::optional<std::uint8_t> octet() {
    const std::size_t start = pos_;
    unsigned value = 0;
    std::size_t digits = 0;
    // At most three digits are read, so "1234" yields 123 and leaves the 4 for the caller, where
    // it fails as neither a dot nor the end.
    while (digits < 3 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    // A leading zero is refused only when more digits follow: "0" reads as 0, "01" fails, and
    // "256" fails on its value.
    if (digits == 0 || value > 255 || (digits > 1 && text_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
  }

  std::optional<Ipv4Address> ipv4() {
    const std::size_t start = pos_;
    Ipv4Address address{};
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<std::uint8_t> part;
      // Parts after the first must be preceded by a dot; a missing dot or a bad part rewinds to
      // where the address began.
      if (i == 0 || take('.')) part = octet();
      if (!part) {
        pos_ = start;
        return std::nullopt;
      }
      address[i] = *part;
    }
    return address;
  }

  // One to four hexadecimal digits.
  std::optional<std::uint16_t> group() {
    unsigned value = 0;
    std::size_t digits = 0;
    // A failure needs no rewind here, because it happens only when no digit was consumed. A fifth
    // hex digit is left for the caller, where it fails.
    while (digits < 4 && pos_ < text_.size()) {
      const char c = text_[pos_];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      value = value * 16 + digit;
      ++pos_;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }

  // Reads up to groups.size() colon-separated groups, the last two of which may be an IPv4
  // address (which then ends the run). Returns how many groups were filled and whether they
  // ended in an IPv4 address.
  std::pair<std::size_t, bool> groups(std::uint16_t* out, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t start = pos_;
      if (i + 1 < limit && (i == 0 || take(':'))) {
        if (const auto v4 = ipv4()) {
          out[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
          out[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
          return {i + 2, true};
        }
      }
      pos_ = start;
      std::optional<std::uint16_t> value;
      if (i == 0 || take(':')) value = group();
      if (!value) {
        // Rewinding to before the colon lets the caller find a "::" whole.
        pos_ = start;
        return {i, false};
      }
      out[i] = *value;
    }
    return {limit, false};
  }

  std::optional<Ipv6Address> ipv6() {
    std::uint16_t head[8] = {};
    const auto [head_size, head_ends_in_ipv4] = groups(head, 8);
    // With all eight groups read, no "::" is looked for, and any text left over fails the end
    // check in parse_ipv6.
    if (head_size < 8) {
      // Fewer than eight groups: a "::" must follow, standing for at least one zero group;
      // an IPv4 part may not come before it.
      if (head_ends_in_ipv4 || !take(':') || !take(':')) return std::nullopt;
      std::uint16_t tail[7] = {};
      // The tail gets one slot fewer than the space left, because "::" stands for at least one
      // zero group. For "1::2", head holds 1, the tail limit is 6, and 2 moves into head[7]. The
      // limit is at most 7, the size of tail.
      const std::size_t tail_size = groups(tail, 8 - (head_size + 1)).first;
      for (std::size_t i = 0; i < tail_size; ++i)
        head[8 - tail_size + i] = tail[i];
    }
    Ipv6Address address{};
    for (std::size_t i = 0; i < 8; ++i) {
      address[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
      address[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    return address;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  AddressCursor cursor(text);
  auto address = cursor.ipv4();
  if (!address || !cursor.at_end()) return std::nullopt;
  return address;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  AddressCursor cursor(text);
  auto address = cursor.ipv6();
  if (!address || !cursor.at_end()) return std::nullopt;
  return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
  if (auto v6 = parse_ipv6(text)) return IpAddress{*v6};
  return std::nullopt;
}

std::optional<unsigned> parse_prefix_length(std::string_view text) {
  // One leading plus is dropped. The value is checked against 255 as each digit is added, so a
  // long string of digits cannot overflow, and "007" reads as 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

std::string format_ipv4(const Ipv4Address& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string format_ipv6(const Ipv6Address& a) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  // IPv4-mapped means five zero groups followed by 0xFFFF.
  const bool mapped_ipv4 =
      std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) &&
      groups[5] == 0xFFFF;
  if (mapped_ipv4) return "::ffff:" + format_ipv4({a[12], a[13], a[14], a[15]});
  // best_length starts at 1 so that a lone zero group is never compressed, and best_start 8 means
  // no run. The strict comparison keeps the first of equal runs.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // Groups 1,0,0,2,0,0,0,3 give the run at 4 of length 3 and the text "1:0:0:2::3". After "::"
    // no colon is added, because out already ends in one.
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace kolva
