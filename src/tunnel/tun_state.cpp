#include "tunnel/tun_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

#include "base/env_var.hpp"
#include "base/file_io.hpp"
#include "base/utf8_text.hpp"
#include "protocol/debug_form.hpp"
#include "protocol/json_reader.hpp"

namespace kolva {
namespace {

// What each writer reports; the texts name the module that owns the file.
struct WriterTexts {
  const char* create_dir;
  const char* serialize;
  const char* write;
};
constexpr WriterTexts kStateTexts{
    "tun_ctrl: create_dir_all: ", "tun_ctrl: serialize state: ", "tun_ctrl: write state: "};
constexpr WriterTexts kDnsBackupTexts{"dns_protection: create_dir_all: ",
                                      "dns_protection: serialize backup: ", "dns_protection: write backup: "};
constexpr WriterTexts kIpv6BackupTexts{
    "ipv6_block: create_dir_all: ", "ipv6_block: serialize backup: ", "ipv6_block: write backup: "};

std::expected<std::string, std::string> pretty_text(const nlohmann::ordered_json& record) {
  try {
    return record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

nlohmann::ordered_json optional_number(const std::optional<std::uint32_t>& n) {
  return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
}

std::expected<void, std::string> write_record(const std::filesystem::path& path,
                                              const std::expected<std::string, std::string>& text,
                                              const WriterTexts& texts) {
  if (auto made = create_dir_all(path.parent_path()); !made)
    return std::unexpected(texts.create_dir + made.error());
  if (!text) return std::unexpected(texts.serialize + text.error());
  if (auto written = write_file_atomically(path, *text); !written)
    return std::unexpected(texts.write + written.error());
  return {};
}

// --- reading ---------------------------------------------------------------------------------

// Each reader is false when the value has the wrong type or range.
bool read_bool(const JsonValue& v, bool& out) {
  if (const bool* b = std::get_if<bool>(&v.value)) return out = *b, true;
  return false;
}
bool read_text(const JsonValue& v, std::string& out) {
  if (const std::string* s = std::get_if<std::string>(&v.value)) return out = *s, true;
  return false;
}
bool read_optional_u32(const JsonValue& v, std::optional<std::uint32_t>& out) {
  if (std::holds_alternative<std::nullptr_t>(v.value)) return out.reset(), true;
  const std::uint64_t* n = std::get_if<std::uint64_t>(&v.value);
  if (n == nullptr || *n > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}
bool read_text_list(const JsonValue& v, std::vector<std::string>& out) {
  const JsonArray* items = std::get_if<JsonArray>(&v.value);
  if (items == nullptr) return false;
  std::vector<std::string> texts;
  texts.reserve(items->size());
  for (const JsonValue& item : *items) {
    const std::string* s = std::get_if<std::string>(&item.value);
    if (s == nullptr) return false;
    texts.push_back(*s);
  }
  out = std::move(texts);
  return true;
}

// One declared field of a record: its key and whether the object form requires it. In the array
// form the elements stand for the fields in order; fields past the array's end keep their defaults.
template <typename Record>
struct Field {
  const char* key;
  bool required_in_object;
  bool (*read)(const JsonValue&, Record&);
};

// Walks the outer layer of a record file. The keys and the values of declared fields go through
// the strict reader. The value of a key that the record does not declare only has to be
// well-formed JSON: nothing of it is kept, so it may nest to any depth and its \u escapes need
// not pair up. It is skipped without recursion, so no nesting can exhaust the stack.
class RecordScanner {
 public:
  explicit RecordScanner(std::string_view text) : text_(text) {}

  // The next byte past blanks, or -1 at the end.
  int peek() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  bool read_key(std::string& key) {
    if (peek() != '"') return false;
    JsonCursor cursor(text_.substr(pos_));
    if (!cursor.read_string(key)) return false;
    pos_ += cursor.offset();
    return true;
  }

  bool read_value(JsonValue& value) {
    JsonCursor cursor(text_.substr(pos_));
    if (!cursor.read_value(value, 1)) return false;
    pos_ += cursor.offset();
    return true;
  }

  bool skip_value() {
    std::vector<char> open;  // the closing bracket of every level still open
    for (;;) {
      const int c = peek();
      if (c == '[' || c == '{') {
        ++pos_;
        const char close = c == '[' ? ']' : '}';
        if (!eat(close)) {
          open.push_back(close);
          if (close == '}' && !skip_member_name()) return false;
          continue;
        }
      } else if (!skip_scalar(c)) {
        return false;
      }
      // A value has ended: close the levels that end with it, then go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        if (eat(open.back())) {
          open.pop_back();
          continue;
        }
        if (!eat(',')) return false;
        if (open.back() == '}' && !skip_member_name()) return false;
        break;
      }
    }
  }

 private:
  bool skip_member_name() { return peek() == '"' && skip_string() && eat(':'); }

  bool skip_scalar(int c) {
    switch (c) {
      case 'n':
        return skip_word("null");
      case 't':
        return skip_word("true");
      case 'f':
        return skip_word("false");
      case '"':
        return skip_string();
      default:
        return (c == '-' || (c >= '0' && c <= '9')) && skip_number();
    }
  }

  bool skip_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  bool is_digit_at(std::size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  bool skip_digits() {
    if (!is_digit_at(pos_)) return false;
    while (is_digit_at(pos_))
      ++pos_;
    return true;
  }

  bool skip_number() {
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      if (is_digit_at(++pos_)) return false;  // a leading zero stands alone
    } else if (!skip_digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.' && (++pos_, !skip_digits())) return false;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!skip_digits()) return false;
    }
    return true;
  }

  // The opening quote is the next byte. The text is known to be valid UTF-8.
  bool skip_string() {
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ == text_.size()) return false;
      const char escape = text_[pos_++];
      if (escape == 'u') {
        for (int i = 0; i < 4; ++i, ++pos_)
          if (pos_ == text_.size() || !is_hex_digit(text_[pos_])) return false;
      } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

template <typename Record, std::size_t N>
bool read_object_form(RecordScanner& in, const Field<Record> (&fields)[N], Record& record) {
  in.eat('{');
  bool seen[N] = {};
  if (!in.eat('}')) {
    do {
      std::string key;
      if (!in.read_key(key) || !in.eat(':')) return false;
      const auto* field = std::find_if(std::begin(fields), std::end(fields),
                                       [&](const Field<Record>& f) { return key == f.key; });
      if (field == std::end(fields)) {
        if (!in.skip_value()) return false;
        continue;
      }
      bool& field_seen = seen[field - std::begin(fields)];
      if (field_seen) return false;
      field_seen = true;
      JsonValue value;
      if (!in.read_value(value) || !field->read(value, record)) return false;
    } while (in.eat(','));
    if (!in.eat('}')) return false;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required_in_object && !seen[i]) return false;
  return true;
}

template <typename Record, std::size_t N>
bool read_array_form(RecordScanner& in, const Field<Record> (&fields)[N], std::size_t min_length,
                     Record& record) {
  in.eat('[');
  std::size_t count = 0;
  if (!in.eat(']')) {
    do {
      if (count == N) return false;
      JsonValue value;
      if (!in.read_value(value) || !fields[count].read(value, record)) return false;
      ++count;
    } while (in.eat(','));
    if (!in.eat(']')) return false;
  }
  return count >= min_length;
}

template <typename Record, std::size_t N>
std::optional<Record> read_record(std::string_view text, const Field<Record> (&fields)[N],
                                  std::size_t min_array_length) {
  if (!is_valid_utf8(text)) return std::nullopt;
  RecordScanner in(text);
  Record record{};
  const int opening = in.peek();
  const bool read = opening == '{'   ? read_object_form(in, fields, record)
                    : opening == '[' ? read_array_form(in, fields, min_array_length, record)
                                     : false;
  if (!read || in.peek() != -1) return std::nullopt;
  return record;
}

template <typename Record>
std::optional<Record> load_record(const std::filesystem::path& path,
                                  std::optional<Record> (*parse)(std::string_view)) {
  auto content = read_whole_file(path);
  if (!content) return std::nullopt;
  return parse(*content);
}

const Field<TunState> kTunStateFields[] = {
    {"adapter_name", true, [](const JsonValue& v, TunState& r) { return read_text(v, r.adapter_name); }},
    {"adapter_created", true,
     [](const JsonValue& v, TunState& r) { return read_bool(v, r.adapter_created); }},
    {"route_added", true, [](const JsonValue& v, TunState& r) { return read_bool(v, r.route_added); }},
    {"dns_protected", true, [](const JsonValue& v, TunState& r) { return read_bool(v, r.dns_protected); }},
    {"ipv6_blocked", true, [](const JsonValue& v, TunState& r) { return read_bool(v, r.ipv6_blocked); }},
    {"xray_pid", false, [](const JsonValue& v, TunState& r) { return read_optional_u32(v, r.xray_pid); }},
    {"bypass_ips", false, [](const JsonValue& v, TunState& r) { return read_text_list(v, r.bypass_ips); }},
    {"dns_set", false, [](const JsonValue& v, TunState& r) { return read_bool(v, r.dns_set); }},
};
// The array form needs everything up to and including "xray_pid".
constexpr std::size_t kTunStateMinArray = 6;

const Field<DnsBackup> kDnsBackupFields[] = {
    {"previous_value", false,
     [](const JsonValue& v, DnsBackup& r) { return read_optional_u32(v, r.previous_value); }},
};

const Field<Ipv6Backup> kIpv6BackupFields[] = {
    {"route_added", true, [](const JsonValue& v, Ipv6Backup& r) { return read_bool(v, r.route_added); }},
};

}  // namespace

std::filesystem::path state_directory() {
  auto appdata = read_env_var("APPDATA");
  std::filesystem::path base = appdata ? path_from_utf8(*appdata) : system_temp_directory();
  return base / "kolva-vpn";
}
std::filesystem::path state_path() {
  return state_directory() / "tun_state.json";
}
std::filesystem::path dns_backup_path() {
  return state_directory() / "dns_backup.json";
}
std::filesystem::path ipv6_backup_path() {
  return state_directory() / "ipv6_backup.json";
}

std::expected<std::string, std::string> tun_state_text(const TunState& state) {
  nlohmann::ordered_json record;
  record["adapter_name"] = state.adapter_name;
  record["adapter_created"] = state.adapter_created;
  record["route_added"] = state.route_added;
  record["dns_protected"] = state.dns_protected;
  record["ipv6_blocked"] = state.ipv6_blocked;
  record["xray_pid"] = optional_number(state.xray_pid);
  record["bypass_ips"] = nlohmann::ordered_json::array();
  for (const std::string& ip : state.bypass_ips)
    record["bypass_ips"].push_back(ip);
  record["dns_set"] = state.dns_set;
  return pretty_text(record);
}

std::expected<std::string, std::string> dns_backup_text(const DnsBackup& backup) {
  nlohmann::ordered_json record;
  record["previous_value"] = optional_number(backup.previous_value);
  return pretty_text(record);
}

std::expected<std::string, std::string> ipv6_backup_text(const Ipv6Backup& backup) {
  nlohmann::ordered_json record;
  record["route_added"] = backup.route_added;
  return pretty_text(record);
}

std::optional<TunState> parse_tun_state(std::string_view text) {
  return read_record(text, kTunStateFields, kTunStateMinArray);
}
std::optional<DnsBackup> parse_dns_backup(std::string_view text) {
  return read_record(text, kDnsBackupFields, 1);
}
std::optional<Ipv6Backup> parse_ipv6_backup(std::string_view text) {
  return read_record(text, kIpv6BackupFields, 1);
}

std::expected<void, std::string> save_state(const TunState& state) {
  return write_record(state_path(), tun_state_text(state), kStateTexts);
}
std::expected<void, std::string> save_dns_backup(const DnsBackup& backup) {
  return write_record(dns_backup_path(), dns_backup_text(backup), kDnsBackupTexts);
}
std::expected<void, std::string> save_ipv6_backup(const Ipv6Backup& backup) {
  return write_record(ipv6_backup_path(), ipv6_backup_text(backup), kIpv6BackupTexts);
}

std::optional<TunState> load_state() {
  return load_record(state_path(), parse_tun_state);
}
std::optional<DnsBackup> load_dns_backup() {
  return load_record(dns_backup_path(), parse_dns_backup);
}
std::optional<Ipv6Backup> load_ipv6_backup() {
  return load_record(ipv6_backup_path(), parse_ipv6_backup);
}

std::string debug_form(const TunState& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "TunState { adapter_name: " + debug_quote(s.adapter_name) +
         ", adapter_created: " + flag(s.adapter_created) + ", route_added: " + flag(s.route_added) +
         ", dns_protected: " + flag(s.dns_protected) + ", ipv6_blocked: " + flag(s.ipv6_blocked) +
         ", xray_pid: " + debug_optional(s.xray_pid) + ", bypass_ips: " + debug_list(s.bypass_ips) +
         ", dns_set: " + flag(s.dns_set) + " }";
}

}  // namespace kolva
