/*
 * Saves and loads the three tunnel records as JSON files in a per-user state directory. Writers
 * build an ordered JSON object so the keys keep a fixed order. They pretty-print it, create the
 * directory and replace the file atomically, prefixing each error with the owning module's texts.
 * Readers check UTF-8, then accept either an object with named keys or an array whose elements map
 * to the declared fields in order, both driven by the same Field tables. Unknown object keys are
 * skipped; repeated keys, wrong types, missing required fields and trailing text reject the whole
 * record.
 */
#include "tunnel/tun_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

#include "base/debug_form.hpp"
#include "base/env_var.hpp"
#include "base/file_io.hpp"
#include "base/json_reader.hpp"
#include "base/utf8_text.hpp"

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

// dump throws on strings that are not valid UTF-8; the exception becomes the serialise error
// instead of reaching the caller.
std::expected<std::string, std::string> pretty_text(const nlohmann::ordered_json& record) {
  try {
    return record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An absent value is written as JSON null, which read_optional_u32 maps back to an empty optional.
nlohmann::ordered_json optional_number(const std::optional<std::uint32_t>& n) {
  return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
}

// Checks run in order: the directory, then the serialised text, then the atomic write. The first
// failure is returned with its prefix, for example "tun_ctrl: write state: " followed by the file
// layer's message.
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
  // The comma operator assigns first and then yields true.
  if (const bool* b = std::get_if<bool>(&v.value)) return out = *b, true;
  return false;
}
bool read_text(const JsonValue& v, std::string& out) {
  if (const std::string* s = std::get_if<std::string>(&v.value)) return out = *s, true;
  return false;
}
// Null clears the field. Anything else must be held as an unsigned integer no larger than
// 0xFFFFFFFF, so 4294967296 fails.
bool read_optional_u32(const JsonValue& v, std::optional<std::uint32_t>& out) {
  if (std::holds_alternative<std::nullptr_t>(v.value)) return out.reset(), true;
  const std::uint64_t* n = std::get_if<std::uint64_t>(&v.value);
  if (n == nullptr || *n > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}
// All or nothing: one non-string element fails the whole list and leaves `out` unchanged.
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
  // Each reader writes straight into its own member of the record and returns false to reject the
  // record.
  bool (*read)(const JsonValue&, Record&);
};

// Walks the outer layer of a record file. The keys and the values of declared fields are read
// strictly. The value of a key that the record does not declare only has to be well-formed JSON:
// nothing of it is kept, so it may nest to any depth and its \u escapes need not pair up.
class RecordScanner {
 public:
  explicit RecordScanner(std::string_view text) : cursor_(text) {}

  // The next byte past blanks, or -1 at the end.
  int peek() { return cursor_.peek_past_blanks(); }
  // Consumes `c` only when it is the next non-blank byte.
  bool eat(char c) {
    if (peek() != c) return false;
    cursor_.advance();
    return true;
  }

  bool read_key(std::string& key) { return peek() == '"' && cursor_.read_string(key); }
  bool read_value(JsonValue& value) { return cursor_.read_value(value, 1); }
  bool skip_value() { return cursor_.skip_value_by_grammar(); }

 private:
  JsonCursor cursor_;
};

template <typename Record, std::size_t N>
bool read_object_form(RecordScanner& in, const Field<Record> (&fields)[N], Record& record) {
  // read_record has already peeked '{', so this always consumes it.
  in.eat('{');
  // One flag per declared field, so a repeated key rejects the record and required fields can be
  // checked at the end.
  bool seen[N] = {};
  if (!in.eat('}')) {
    do {
      std::string key;
      if (!in.read_key(key) || !in.eat(':')) return false;
      const auto* field = std::find_if(std::begin(fields), std::end(fields),
                                       [&](const Field<Record>& f) { return key == f.key; });
      // Keys the record does not declare are skipped, and they may repeat.
      if (field == std::end(fields)) {
        if (!in.skip_value()) return false;
        continue;
      }
      bool& field_seen = seen[field - std::begin(fields)];
      if (field_seen) return false;
      field_seen = true;
      JsonValue value;
      // The value is parsed in full before the field's reader checks its type.
      if (!in.read_value(value) || !field->read(value, record)) return false;
    } while (in.eat(','));
    // After the last member only '}' may follow; a trailing comma fails at read_key instead.
    if (!in.eat('}')) return false;
  }
  // Required fields are checked after the body. So '{}' fails for TunState but succeeds for
  // DnsBackup, whose one field is optional.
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
      // More elements than declared fields reject the record.
      if (count == N) return false;
      JsonValue value;
      if (!in.read_value(value) || !fields[count].read(value, record)) return false;
      ++count;
    } while (in.eat(','));
    if (!in.eat(']')) return false;
  }
  // For TunState, six elements fill the fields through xray_pid and pass; five fail, and so does
  // an empty array.
  return count >= min_length;
}

template <typename Record, std::size_t N>
std::optional<Record> read_record(std::string_view text, const Field<Record> (&fields)[N],
                                  std::size_t min_array_length) {
  // Invalid UTF-8 rejects the whole text before any scanning.
  if (!is_valid_utf8(text)) return std::nullopt;
  RecordScanner in(text);
  // Value-initialised, so fields that are not given keep their defaults.
  Record record{};
  const int opening = in.peek();
  const bool read = opening == '{'   ? read_object_form(in, fields, record)
                    : opening == '[' ? read_array_form(in, fields, min_array_length, record)
                                     : false;
  // Anything after the record other than blanks, such as a second value, rejects it.
  if (!read || in.peek() != -1) return std::nullopt;
  return record;
}

template <typename Record>
std::optional<Record> load_record(const std::filesystem::path& path,
                                  std::optional<Record> (*parse)(std::string_view)) {
  // A missing or unreadable file gives nothing, the same as a rejected text.
  auto content = read_whole_file(path);
  if (!content) return std::nullopt;
  return parse(*content);
}

// The order here is the array form's element order and matches the order the writer emits keys.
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

// Every field is written, including a null xray_pid and an empty bypass_ips, so the object form
// always has all the keys the reader requires.
std::expected<std::string, std::string> tun_state_text(const TunState& state) {
  nlohmann::ordered_json record;
  record["adapter_name"] = state.adapter_name;
  record["adapter_created"] = state.adapter_created;
  record["route_added"] = state.route_added;
  record["dns_protected"] = state.dns_protected;
  record["ipv6_blocked"] = state.ipv6_blocked;
  record["xray_pid"] = optional_number(state.xray_pid);
  // Set to an explicit empty array, so a state with no bypass addresses still writes [] rather
  // than leaving the key out.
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
  // The six-element minimum lets older arrays without bypass_ips and dns_set load with their
  // defaults.
  return read_record(text, kTunStateFields, kTunStateMinArray);
}
std::optional<DnsBackup> parse_dns_backup(std::string_view text) {
  return read_record(text, kDnsBackupFields, 1);
}
std::optional<Ipv6Backup> parse_ipv6_backup(std::string_view text) {
  return read_record(text, kIpv6BackupFields, 1);
}

std::expected<void, std::string> save_state(const TunState& state) {
  // The text is built before the call, but write_record looks at it only after creating the
  // directory.
  return write_record(state_path(), tun_state_text(state), kStateTexts);
}
std::expected<void, std::string> save_dns_backup(const DnsBackup& backup) {
  return write_record(dns_backup_path(), dns_backup_text(backup), kDnsBackupTexts);
}
std::expected<void, std::string> save_ipv6_backup(const Ipv6Backup& backup) {
  return write_record(ipv6_backup_path(), ipv6_backup_text(backup), kIpv6BackupTexts);
}

std::optional<TunState> load_state() {
  // Passing the parser keeps file reading in one place for all three records.
  return load_record(state_path(), parse_tun_state);
}
std::optional<DnsBackup> load_dns_backup() {
  return load_record(dns_backup_path(), parse_dns_backup);
}
std::optional<Ipv6Backup> load_ipv6_backup() {
  return load_record(ipv6_backup_path(), parse_ipv6_backup);
}

std::string debug_form(const TunState& s) {
  // The flags print as bare true and false, while the adapter name is quoted through debug_quote.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "TunState { adapter_name: " + debug_quote(s.adapter_name) +
         ", adapter_created: " + flag(s.adapter_created) + ", route_added: " + flag(s.route_added) +
         ", dns_protected: " + flag(s.dns_protected) + ", ipv6_blocked: " + flag(s.ipv6_blocked) +
         ", xray_pid: " + debug_optional(s.xray_pid) + ", bypass_ips: " + debug_list(s.bypass_ips) +
         ", dns_set: " + flag(s.dns_set) + " }";
}

}  // namespace kolva
