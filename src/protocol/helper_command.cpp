#include "protocol/helper_command.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <optional>
#include <span>

#include "base/debug_form.hpp"
#include "base/json_reader.hpp"
#include "base/utf8_text.hpp"

namespace kolva {

namespace {

// ---- The request model as the reader sees it -------------------------------------------------

enum class FieldKind { text, text_list, port };

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
};

// A field's value once converted, and the fields of a command in declaration order.
using FieldValue = std::variant<std::string, std::vector<std::string>, std::uint16_t>;
using Fields = std::vector<FieldValue>;

std::string text(Fields& f, std::size_t i) {
  return std::get<std::string>(std::move(f[i]));
}
std::vector<std::string> text_list(Fields& f, std::size_t i) {
  return std::get<std::vector<std::string>>(std::move(f[i]));
}
std::uint16_t port(const Fields& f, std::size_t i) {
  return std::get<std::uint16_t>(f[i]);
}

struct VariantInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
  // What an array form with too few elements was expected to hold.
  std::string_view expected_elements;
  // Makes the command from its converted fields.
  HelperCommand (*build)(Fields& f);
};

constexpr FieldInfo tun_up_fields[] = {{"adapter_name", FieldKind::text},
                                       {"gateway", FieldKind::text},
                                       {"dns", FieldKind::text_list},
                                       {"xray_config_path", FieldKind::text},
                                       {"xray_exe_path", FieldKind::text}};
constexpr FieldInfo tun_down_fields[] = {{"adapter_name", FieldKind::text}};
constexpr FieldInfo install_service_fields[] = {{"exe_path", FieldKind::text}};
constexpr FieldInfo killswitch_enable_fields[] = {{"server_ips", FieldKind::text_list},
                                                  {"adapter_name", FieldKind::text},
                                                  {"server_port", FieldKind::port}};

// In declaration order, which the unknown-variant message and the debug form follow too.
constexpr VariantInfo variants[] = {
    {"TunUp", tun_up_fields, "struct variant HelperCommand::TunUp with 5 elements",
     [](Fields& f) -> HelperCommand {
       return TunUp{text(f, 0), text(f, 1), text_list(f, 2), text(f, 3), text(f, 4)};
     }},
    {"TunDown", tun_down_fields, "struct variant HelperCommand::TunDown with 1 element",
     [](Fields& f) -> HelperCommand { return TunDown{text(f, 0)}; }},
    {"InstallService", install_service_fields, "struct variant HelperCommand::InstallService with 1 element",
     [](Fields& f) -> HelperCommand { return InstallService{text(f, 0)}; }},
    {"KillswitchEnable", killswitch_enable_fields,
     "struct variant HelperCommand::KillswitchEnable with 3 elements",
     [](Fields& f) -> HelperCommand {
       return KillswitchEnable{text_list(f, 0), text(f, 1), port(f, 2)};
     }},
    {"KillswitchDisable", {}, {}, [](Fields&) -> HelperCommand { return KillswitchDisable{}; }},
    {"ForceWfpFlush", {}, {}, [](Fields&) -> HelperCommand { return ForceWfpFlush{}; }},
    {"Ping", {}, {}, [](Fields&) -> HelperCommand { return Ping{}; }},
};
static_assert(std::size(variants) == std::variant_size_v<HelperCommand>);

constexpr std::string_view tag_key = "op";

// ---- Texts of the refusals --------------------------------------------------------------------

constexpr std::string_view unknown_variant_expectation =
    "one of `TunUp`, `TunDown`, `InstallService`, `KillswitchEnable`, `KillswitchDisable`, `ForceWfpFlush`, "
    "`Ping`";
constexpr std::string_view expecting_command = "internally tagged enum HelperCommand";
constexpr std::string_view expecting_tag = "variant identifier";
constexpr std::string_view expecting_text = "a string";
constexpr std::string_view expecting_list = "a sequence";
constexpr std::string_view expecting_port = "u16";

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string unknown_variant(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected {}", name, unknown_variant_expectation);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string elements_in_sequence(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

// The shortest decimal that reads back as the same double, never in exponent form, with ".0"
// after a whole number (443.0, 100000000000000000000.0, -0.0).
// Digits beyond the shortest ones are zeros: 2^64 reads 18446744073709552000.0.
std::string float_text(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'),
                  scientific.data() + scientific.size(), exponent);
  std::string text;
  if (mantissa.front() == '-') {
    text = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      text += digits;
      text.append(whole - digits.size(), '0');
      text += ".0";
    } else {
      text.append(digits, 0, whole);
      text += '.';
      text.append(digits, whole);
    }
  }
  return text;
}

// How a value of the wrong kind is named in a refusal.
std::string found_value(const JsonValue& value) {
  struct Namer {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", float_text(d)); }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    std::string operator()(const JsonArray&) const { return "sequence"; }
    std::string operator()(const JsonObject&) const { return "map"; }
  };
  return std::visit(Namer{}, value.value);
}

// ---- Converting the values set aside into fields ----------------------------------------------

std::expected<FieldValue, std::string> convert_field(JsonValue&& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::text:
      if (auto* text = std::get_if<std::string>(&value.value)) return FieldValue{std::move(*text)};
      return std::unexpected(invalid_type(found_value(value), expecting_text));
    case FieldKind::text_list: {
      auto* items = std::get_if<JsonArray>(&value.value);
      if (items == nullptr) return std::unexpected(invalid_type(found_value(value), expecting_list));
      std::vector<std::string> texts;
      texts.reserve(items->size());
      for (auto& item : *items) {
        auto* text = std::get_if<std::string>(&item.value);
        if (text == nullptr) return std::unexpected(invalid_type(found_value(item), expecting_text));
        texts.push_back(std::move(*text));
      }
      return FieldValue{std::move(texts)};
    }
    case FieldKind::port:
      if (const auto* n = std::get_if<std::uint64_t>(&value.value)) {
        if (*n <= 0xFFFF) return FieldValue{static_cast<std::uint16_t>(*n)};
        return std::unexpected(invalid_value(found_value(value), expecting_port));
      }
      if (std::holds_alternative<std::int64_t>(value.value)) {
        return std::unexpected(invalid_value(found_value(value), expecting_port));
      }
      return std::unexpected(invalid_type(found_value(value), expecting_port));
  }
  return std::unexpected(std::string("unknown field kind"));
}

std::optional<std::size_t> field_index(const VariantInfo& variant, std::string_view key) {
  for (std::size_t i = 0; i < variant.fields.size(); ++i) {
    if (variant.fields[i].name == key) return i;
  }
  return std::nullopt;
}

// ---- Reading the outer layer ------------------------------------------------------------------
//
// Failures found while the payload is read (syntax, nesting, the tag) carry the reader's
// position; failures of the fields are raised once the outer value is read whole and carry
// none. Positions follow JsonCursor's rule; for the failures raised here that means: past the
// last byte of an outer value or a tag of the wrong kind, or past the opening bracket or brace
// when that value is an array or object (which is then not read); past the closing quote of a
// tag that names no variant and of a second "op" key; past the closing bracket or brace of a
// request without a tag.

class RequestReader {
 public:
  explicit RequestReader(std::string_view payload) : cursor_(payload) {}

  std::expected<HelperCommand, std::string> read() {
    const int first = cursor_.peek_past_blanks();
    bool read_whole = false;
    if (first == '{') {
      read_whole = read_object_form();
    } else if (first == '[') {
      read_whole = read_array_form();
    } else {
      read_whole = refuse_outer_value();
    }
    if (!read_whole) return std::unexpected(cursor_.failure_text());

    Fields fields;
    if (auto converted = object_form_ ? convert_members(fields) : convert_elements(fields); !converted) {
      return std::unexpected(std::move(converted.error()));
    }
    if (cursor_.peek_past_blanks() != -1) {
      cursor_.fail_past_next(json_text::trailing_characters);
      return std::unexpected(cursor_.failure_text());
    }
    return variants[*variant_].build(fields);
  }

 private:
  // A string, number, true, false or null where the request belongs.
  bool refuse_outer_value() {
    JsonValue value;
    if (!cursor_.read_value(value, 0)) return false;
    return cursor_.fail(invalid_type(found_value(value), expecting_command), cursor_.offset());
  }

  // The tag's value, at the cursor, one level inside the outer value. The variant is looked up
  // at once, so a name that matches none is reported before anything later in the payload is
  // read.
  bool read_tag() {
    const int first = cursor_.peek_past_blanks();
    if (first == '[') return cursor_.fail_past_next(invalid_type("sequence", expecting_tag));
    if (first == '{') return cursor_.fail_past_next(invalid_type("map", expecting_tag));
    JsonValue value;
    if (!cursor_.read_value(value, 1)) return false;
    const auto* name = std::get_if<std::string>(&value.value);
    if (name == nullptr)
      return cursor_.fail(invalid_type(found_value(value), expecting_tag), cursor_.offset());
    for (std::size_t i = 0; i < std::size(variants); ++i) {
      if (variants[i].name == *name) {
        variant_ = i;
        return true;
      }
    }
    return cursor_.fail(unknown_variant(*name), cursor_.offset());
  }

  bool wanted_after_tag(std::string_view key) const {
    return !variant_ || field_index(variants[*variant_], key).has_value();
  }

  bool read_object_form() {
    object_form_ = true;
    cursor_.advance();
    for (bool first = true;; first = false) {
      const JsonCursor::Step step = cursor_.next_member(first);
      if (step == JsonCursor::Step::closed) break;
      if (step == JsonCursor::Step::failed) return false;
      std::string key;
      if (!cursor_.read_key(key)) return false;
      const bool is_tag = key == tag_key;
      if (is_tag && variant_) return cursor_.fail(duplicate_field(tag_key), cursor_.offset());
      if (!cursor_.read_colon()) return false;
      if (is_tag) {
        if (!read_tag()) return false;
      } else if (wanted_after_tag(key)) {
        // Until the tag is known any member may turn out to be a field, so all are kept.
        members_.emplace_back(std::move(key), JsonValue{});
        if (!cursor_.read_value(members_.back().second, 1)) return false;
      } else {
        if (!cursor_.skip_value(1)) return false;
      }
    }
    if (!variant_) return cursor_.fail(missing_field(tag_key), cursor_.offset());
    return true;
  }

  bool read_array_form() {
    cursor_.advance();
    const JsonCursor::Step tag_step = cursor_.next_element(true);
    if (tag_step == JsonCursor::Step::closed) return cursor_.fail(missing_field(tag_key), cursor_.offset());
    if (tag_step == JsonCursor::Step::failed) return false;
    if (!read_tag()) return false;
    const std::size_t wanted = variants[*variant_].fields.size();
    for (;;) {
      const JsonCursor::Step step = cursor_.next_element(false);
      if (step == JsonCursor::Step::closed) break;
      if (step == JsonCursor::Step::failed) return false;
      // Elements past the variant's fields only count towards the length.
      if (element_count_ < wanted) {
        elements_.emplace_back();
        if (!cursor_.read_value(elements_.back(), 1)) return false;
      } else {
        if (!cursor_.skip_value(1)) return false;
      }
      ++element_count_;
    }
    return true;
  }

  std::expected<void, std::string> convert_members(Fields& fields) {
    const VariantInfo& variant = variants[*variant_];
    std::vector<std::optional<FieldValue>> found(variant.fields.size());
    for (auto& [key, value] : members_) {
      const auto index = field_index(variant, key);
      if (!index) continue;
      if (found[*index]) return std::unexpected(duplicate_field(key));
      auto converted = convert_field(std::move(value), variant.fields[*index].kind);
      if (!converted) return std::unexpected(std::move(converted.error()));
      found[*index] = std::move(*converted);
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) return std::unexpected(missing_field(variant.fields[i].name));
      fields.push_back(std::move(*found[i]));
    }
    return {};
  }

  std::expected<void, std::string> convert_elements(Fields& fields) {
    const VariantInfo& variant = variants[*variant_];
    for (std::size_t i = 0; i < variant.fields.size(); ++i) {
      if (i >= elements_.size()) return std::unexpected(invalid_length(i, variant.expected_elements));
      auto converted = convert_field(std::move(elements_[i]), variant.fields[i].kind);
      if (!converted) return std::unexpected(std::move(converted.error()));
      fields.push_back(std::move(*converted));
    }
    if (element_count_ > variant.fields.size()) {
      return std::unexpected(invalid_length(element_count_, elements_in_sequence(variant.fields.size())));
    }
    return {};
  }

  JsonCursor cursor_;
  bool object_form_ = false;
  std::optional<std::size_t> variant_;
  JsonObject members_;             // object form: the members that may be fields, in document order
  JsonArray elements_;             // array form: the elements after the tag that are fields
  std::size_t element_count_ = 0;  // array form: all elements after the tag
};

// ---- Writing an answer ------------------------------------------------------------------------

// Escapes as the answer's JSON does. A text that is not UTF-8 (an operating-system message in
// another code page, say) is written with U+FFFD for each ill-formed sequence, so that the
// client still gets its answer.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  out.push_back('"');
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::expected<HelperCommand, std::string> deserialize_helper_command(std::string_view payload) {
  try {
    return RequestReader(payload).read();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memory allocation failed"));
  }
}

std::string debug_form(const HelperCommand& command) {
  struct Former {
    std::string operator()(const TunUp& c) const {
      return fmt::format(
          "TunUp {{ adapter_name: {}, gateway: {}, dns: {}, xray_config_path: {}, xray_exe_path: {} }}",
          debug_quote(c.adapter_name), debug_quote(c.gateway), debug_list(c.dns),
          debug_quote(c.xray_config_path), debug_quote(c.xray_exe_path));
    }
    std::string operator()(const TunDown& c) const {
      return fmt::format("TunDown {{ adapter_name: {} }}", debug_quote(c.adapter_name));
    }
    std::string operator()(const InstallService& c) const {
      return fmt::format("InstallService {{ exe_path: {} }}", debug_quote(c.exe_path));
    }
    std::string operator()(const KillswitchEnable& c) const {
      return fmt::format("KillswitchEnable {{ server_ips: {}, adapter_name: {}, server_port: {} }}",
                         debug_list(c.server_ips), debug_quote(c.adapter_name), c.server_port);
    }
    std::string operator()(const KillswitchDisable&) const { return "KillswitchDisable"; }
    std::string operator()(const ForceWfpFlush&) const { return "ForceWfpFlush"; }
    std::string operator()(const Ping&) const { return "Ping"; }
  };
  return std::visit(Former{}, command);
}

std::expected<std::string, std::string> serialize_helper_response(const HelperResponse& response) {
  try {
    std::string out;
    out.reserve(128);
    out += response.ok ? R"({"ok":true)" : R"({"ok":false)";
    if (response.error) {
      out += R"(,"error":)";
      append_json_string(out, *response.error);
    }
    if (response.data) {
      out += R"(,"data":)";
      out += *response.data;
    }
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kolva
