/*
 * Tests the helper protocol: deserialize_helper_command, which turns a JSON request into a
 * HelperCommand; the debug_form and debug_quote renderings; escape_control_characters; and
 * serialize_helper_response. Requests come either as an object whose "op" member names the
 * variant, or as an array with the tag first and then the fields by position. Parameterized suites
 * feed payloads through the reader. They check either the exact command or the exact error text,
 * including its line and column. The rendering tests compare byte strings, so every escape the
 * writers choose is fixed here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "base/debug_form.hpp"
#include "protocol/helper_command.hpp"

namespace kolva {

// Declared in namespace kolva so that gtest finds it by argument-dependent lookup. A failed
// EXPECT_EQ on two commands then prints their debug_form instead of raw object bytes.
void PrintTo(const HelperCommand& command, std::ostream* os) {
  *os << debug_form(command);
}

namespace {

// 1 + levels nested arrays, wrapped in the member "x" of a Ping request (whose outer object is
// the first level).
std::string ping_with_nesting(int levels) {
  // The outer object is one level, so the array gets levels - 1 brackets on each side. For 128 the
  // prefix is 17 characters, so the 127th '[' sits at column 144, where the refused case reports
  // the recursion limit; 127 levels still parse.
  return R"({"op":"Ping","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// JSON unescapes each "\\" to one backslash, so the paths read equal the C++ literals "C:\\k\\..."
// in full_tun_up_command.
const std::string full_tun_up =
    R"({"op":"TunUp","adapter_name":"kolva","gateway":"10.0.0.2/24","dns":["1.1.1.1","8.8.8.8"],)"
    R"("xray_config_path":"C:\\k\\config.json","xray_exe_path":"C:\\k\\xray.exe"})";
// Fields appear in declaration order (adapter_name, gateway, dns, xray_config_path,
// xray_exe_path), which is the order the array form and debug_form use.
const TunUp full_tun_up_command{
    "kolva", "10.0.0.2/24", {"1.1.1.1", "8.8.8.8"}, "C:\\k\\config.json", "C:\\k\\xray.exe"};

// Test names show the start of the payload.
std::string label(const std::string& payload) {
  // Cut to 60 bytes so the long nesting payloads still print short. A cut through a multibyte
  // character comes out as U+FFFD from debug_quote.
  return debug_quote(payload.substr(0, 60));
}

// One payload the reader must accept, paired with the command it must yield.
struct AcceptedRequest {
  std::string payload;
  HelperCommand command;
  // gtest calls this to print the parameter, so a failure shows the quoted payload start rather
  // than the struct's bytes.
  friend void PrintTo(const AcceptedRequest& c, std::ostream* os) { *os << label(c.payload); }
};

class HelperCommandReads : public ::testing::TestWithParam<AcceptedRequest> {};

// Each accepted payload must parse to a value equal to its expected command.
TEST_P(HelperCommandReads, TheCommand) {
  const auto result = deserialize_helper_command(GetParam().payload);
  // ASSERT stops the test here, so the dereference on the next line never runs on an error result.
  // The error text is printed to explain the failure.
  ASSERT_TRUE(result.has_value()) << GetParam().payload << " -> " << result.error();
  EXPECT_EQ(*result, GetParam().command) << GetParam().payload;
}

// The cases cover these behaviours. Unknown members and members of other variants are skipped
// whatever their type, and so are a unit variant's would-be fields. Key and value escapes are
// decoded before matching. Whitespace around the value is allowed. Ports at 0 and 65535 fill the
// u16 range. Nesting up to 127 levels deep, counting the outer object, is accepted.
INSTANTIATE_TEST_SUITE_P(
    Requests, HelperCommandReads,
    ::testing::Values(
        AcceptedRequest{R"({"op":"Ping"})", Ping{}}, AcceptedRequest{R"(["Ping"])", Ping{}},
        AcceptedRequest{R"({"op":"Ping","x":[1,{"y":null}]})", Ping{}},
        AcceptedRequest{R"({"op":"KillswitchDisable","server_port":"x","adapter_name":1})",
                        KillswitchDisable{}},
        AcceptedRequest{R"( [ "ForceWfpFlush" ] )", ForceWfpFlush{}},
        AcceptedRequest{R"({"adapter_name":"a","op":"TunDown"})", TunDown{"a"}},
        AcceptedRequest{R"({"\u006fp":"TunDown","adapter_\u006eame":"\u0416"})", TunDown{"\xd0\x96"}},
        AcceptedRequest{R"({"op":"InstallService","exe_path":""})", InstallService{""}},
        AcceptedRequest{full_tun_up, full_tun_up_command},
        // A field name of another variant is skipped whatever its value.
        AcceptedRequest{R"({"server_port":{"a":[]},"op":"TunDown","adapter_name":"a","server_ips":7})",
                        TunDown{"a"}},
        AcceptedRequest{R"({"op":"TunUp","adapter_name":"a","gateway":"g","dns":[],"xray_config_path":"c",)"
                        R"("xray_exe_path":"e","server_port":"not a port"})",
                        TunUp{"a", "g", {}, "c", "e"}},
        AcceptedRequest{R"(["KillswitchEnable",["192.0.2.1"],"wg0",443])",
                        KillswitchEnable{{"192.0.2.1"}, "wg0", 443}},
        AcceptedRequest{R"({"op":"KillswitchEnable","server_ips":[],"adapter_name":"a","server_port":65535})",
                        KillswitchEnable{{}, "a", 65535}},
        AcceptedRequest{R"({"op":"KillswitchEnable","server_ips":[],"adapter_name":"a","server_port":0})",
                        KillswitchEnable{{}, "a", 0}},
        AcceptedRequest{R"(["TunUp","a","g",["d"],"c","e"])", TunUp{"a", "g", {"d"}, "c", "e"}},
        AcceptedRequest{"{\"op\":\"TunDown\",\"adapter_name\":\"a\"} \n\r\t", TunDown{"a"}},
        AcceptedRequest{ping_with_nesting(127), Ping{}},
        AcceptedRequest{"{\"x\":" + std::string(126, '[') + std::string(126, ']') + R"(,"op":"Ping"})",
                        Ping{}}));

// One payload the reader must refuse, paired with the exact message it must give.
struct RefusedRequest {
  std::string payload;
  std::string message;
  friend void PrintTo(const RefusedRequest& c, std::ostream* os) { *os << label(c.payload); }
};

class HelperCommandRefuses : public ::testing::TestWithParam<RefusedRequest> {};

// The message is compared whole, so any change to wording, order of checks or position counting
// shows up here.
TEST_P(HelperCommandRefuses, WithTheMessage) {
  const auto result = deserialize_helper_command(GetParam().payload);
  ASSERT_FALSE(result.has_value()) << GetParam().payload;
  EXPECT_EQ(result.error(), GetParam().message) << GetParam().payload;
}

// Part of the unknown-variant message: the seven tags in the order the reader lists them.
const std::string variant_list =
    "one of `TunUp`, `TunDown`, `InstallService`, `KillswitchEnable`, `KillswitchDisable`, `ForceWfpFlush`, "
    "`Ping`";

// Only an object or an array can hold a command; any other outer value fails by its type.
// Positions are 1-based lines with the column of the offending character, and an empty payload
// reports column 0. The tag is resolved when it is read, so a bad tag hides later syntax errors. A
// syntax error before the tag, as in {"x":tru,...}, still wins.
INSTANTIATE_TEST_SUITE_P(
    OuterValueAndTag, HelperCommandRefuses,
    ::testing::Values(
        RefusedRequest{"", "EOF while parsing a value at line 1 column 0"},
        RefusedRequest{
            R"("Ping")",
            R"(invalid type: string "Ping", expected internally tagged enum HelperCommand at line 1 column 6)"},
        RefusedRequest{
            " 42",
            "invalid type: integer `42`, expected internally tagged enum HelperCommand at line 1 column 3"},
        RefusedRequest{
            "-1.5",
            "invalid type: floating point `-1.5`, expected internally tagged enum HelperCommand at line 1 "
            "column 4"},
        RefusedRequest{
            "true",
            "invalid type: boolean `true`, expected internally tagged enum HelperCommand at line 1 column 4"},
        RefusedRequest{
            "null", "invalid type: null, expected internally tagged enum HelperCommand at line 1 column 4"},
        RefusedRequest{"nul", "EOF while parsing a value at line 1 column 3"},
        RefusedRequest{"{}", "missing field `op` at line 1 column 2"},
        RefusedRequest{"[]", "missing field `op` at line 1 column 2"},
        RefusedRequest{R"({"adapter_name":"a"})", "missing field `op` at line 1 column 20"},
        RefusedRequest{R"({"op":"Ping","op":"Ping"})", "duplicate field `op` at line 1 column 17"},
        // Keys are compared after unescaping.
        RefusedRequest{R"({"op":"Ping","\u006fp":"Ping"})", "duplicate field `op` at line 1 column 22"},
        RefusedRequest{R"({"op":1})",
                       "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
        RefusedRequest{R"({"op":null})",
                       "invalid type: null, expected variant identifier at line 1 column 10"},
        RefusedRequest{R"({"op":["Ping"]})",
                       "invalid type: sequence, expected variant identifier at line 1 column 7"},
        RefusedRequest{R"({"op":{"x":1}})",
                       "invalid type: map, expected variant identifier at line 1 column 7"},
        RefusedRequest{"[1]", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        RefusedRequest{R"({"op":"tundown","adapter_name":"a"})",
                       "unknown variant `tundown`, expected " + variant_list + " at line 1 column 15"},
        // The tag is looked up as soon as it is read: later syntax errors are not reached.
        RefusedRequest{"{\"op\":\"tundown\",\n\"x\":tru,}",
                       "unknown variant `tundown`, expected " + variant_list + " at line 1 column 15"},
        RefusedRequest{R"(["", 1 2])",
                       "unknown variant ``, expected " + variant_list + " at line 1 column 3"},
        // ... but earlier ones are.
        RefusedRequest{R"({"x":tru,"op":"tundown"})", "expected ident at line 1 column 9"},
        RefusedRequest{R"({"op":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        RefusedRequest{"{\"op\":\"Ping\",\"\xff\":1}", "invalid unicode code point at line 1 column 16"},
        RefusedRequest{"{\"op\":\"Ping\",\"x\":\"\xc0\x80\"}",
                       "invalid unicode code point at line 1 column 21"},
        RefusedRequest{R"({"op":"Ping",})", "trailing comma at line 1 column 14"},
        RefusedRequest{R"(["Ping",])", "trailing comma at line 1 column 9"},
        RefusedRequest{R"({"op":"Ping" "x":1})", "expected `,` or `}` at line 1 column 14"},
        RefusedRequest{R"(["Ping" 1])", "expected `,` or `]` at line 1 column 9"},
        RefusedRequest{R"({"op" "Ping"})", "expected `:` at line 1 column 7"},
        RefusedRequest{R"({op:"Ping"})", "key must be a string at line 1 column 2"},
        RefusedRequest{R"({"op":"Ping")", "EOF while parsing an object at line 1 column 12"},
        RefusedRequest{R"(["Ping")", "EOF while parsing a list at line 1 column 7"},
        RefusedRequest{ping_with_nesting(128), "recursion limit exceeded at line 1 column 144"},
        RefusedRequest{"{\"x\":" + std::string(127, '[') + std::string(127, ']') + R"(,"op":"Ping"})",
                       "recursion limit exceeded at line 1 column 132"}));

// Field failures carry no "at line" position, unlike syntax errors. A repeated field fails even
// when both values agree, but a bad first value fails by its type first. Ports must be integers in
// 0..65535. A fraction, an exponent, -0 or a value beyond 64 bits is read as floating point and
// refused by type, so 4.43e2 fails as `443.0`.
INSTANTIATE_TEST_SUITE_P(
    Fields, HelperCommandRefuses,
    ::testing::Values(
        RefusedRequest{R"({"op":"TunDown"})", "missing field `adapter_name`"},
        RefusedRequest{R"({"op":"TunUp","adapter_name":"a","xray_config_path":"c","xray_exe_path":"e"})",
                       "missing field `gateway`"},
        RefusedRequest{R"({"op":"TunDown","adapter_name":"a","adapter_name":"b"})",
                       "duplicate field `adapter_name`"},
        RefusedRequest{R"({"op":"TunDown","adapter_name":"a","adapter_name":1})",
                       "duplicate field `adapter_name`"},
        RefusedRequest{R"({"op":"TunDown","adapter_name":1,"adapter_name":"a"})",
                       "invalid type: integer `1`, expected a string"},
        RefusedRequest{R"({"adapter_name":null,"op":"TunDown"})", "invalid type: null, expected a string"},
        RefusedRequest{R"({"op":"TunDown","adapter_name":[]})", "invalid type: sequence, expected a string"},
        RefusedRequest{R"({"op":"TunDown","adapter_name":{}})", "invalid type: map, expected a string"},
        RefusedRequest{R"({"op":"InstallService","exe_path":false})",
                       "invalid type: boolean `false`, expected a string"},
        RefusedRequest{R"({"op":"TunUp","dns":"1.1.1.1"})",
                       R"(invalid type: string "1.1.1.1", expected a sequence)"},
        RefusedRequest{R"({"op":"TunUp","dns":["1.1.1.1",2]})",
                       "invalid type: integer `2`, expected a string"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_ips":[],"adapter_name":"a","server_port":65536})",
                       "invalid value: integer `65536`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":-1})",
                       "invalid value: integer `-1`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":443.0})",
                       "invalid type: floating point `443.0`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":4.43e2})",
                       "invalid type: floating point `443.0`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":1e20})",
                       "invalid type: floating point `100000000000000000000.0`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":-0})",
                       "invalid type: floating point `-0.0`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":0.0})",
                       "invalid type: floating point `0.0`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":0.1})",
                       "invalid type: floating point `0.1`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":4.5e-7})",
                       "invalid type: floating point `0.00000045`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":18446744073709551616})",
                       "invalid type: floating point `18446744073709552000.0`, expected u16"},
        // The integers of the reader end at the ends of 64 bits, signed below zero.
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":-9223372036854775808})",
                       "invalid value: integer `-9223372036854775808`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":-9223372036854775809})",
                       "invalid type: floating point `-9223372036854776000.0`, expected u16"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":"443"})",
                       R"(invalid type: string "443", expected u16)"},
        RefusedRequest{R"({"op":"KillswitchEnable","server_port":"C:\\x\n\"\u0000\u007f"})",
                       R"(invalid type: string "C:\\x\n\"\0\u{7f}", expected u16)"},
        // Conversion and duplicate failures in document order, before the first missing field.
        RefusedRequest{R"({"op":"TunUp","xray_exe_path":1,"dns":2})",
                       "invalid type: integer `1`, expected a string"},
        RefusedRequest{R"({"dns":2,"op":"TunUp","xray_exe_path":1})",
                       "invalid type: integer `2`, expected a sequence"},
        // A syntax error anywhere beats a field failure found earlier.
        RefusedRequest{R"({"op":"TunDown","adapter_name":1,"x":[1,]})", "trailing comma at line 1 column 41"},
        // ... and a missing field too.
        RefusedRequest{R"({"op":"TunDown","x":[1,]})", "trailing comma at line 1 column 24"}));

// The tag is followed by fields in declaration order. Unit variants take no elements. Too few
// elements names the variant and its field count, while too many reports "in sequence". Elements
// are checked as they are read, so ["TunDown",1,2] fails on the type of 1 before the extra element
// is counted.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, HelperCommandRefuses,
    ::testing::Values(
        RefusedRequest{R"(["Ping",1])", "invalid length 1, expected 0 elements in sequence"},
        RefusedRequest{R"(["KillswitchDisable",{},[]])", "invalid length 2, expected 0 elements in sequence"},
        RefusedRequest{R"(["TunDown"])",
                       "invalid length 0, expected struct variant HelperCommand::TunDown with 1 element"},
        RefusedRequest{
            R"(["InstallService"])",
            "invalid length 0, expected struct variant HelperCommand::InstallService with 1 element"},
        RefusedRequest{R"(["TunUp","a","g"])",
                       "invalid length 2, expected struct variant HelperCommand::TunUp with 5 elements"},
        RefusedRequest{
            R"(["KillswitchEnable",[],"a"])",
            "invalid length 2, expected struct variant HelperCommand::KillswitchEnable with 3 elements"},
        RefusedRequest{R"(["TunDown","a","b"])", "invalid length 2, expected 1 element in sequence"},
        RefusedRequest{R"(["KillswitchEnable",[],"a",1,2,3])",
                       "invalid length 5, expected 3 elements in sequence"},
        RefusedRequest{R"(["TunDown",1,2])", "invalid type: integer `1`, expected a string"},
        RefusedRequest{R"(["TunUp","a",1])", "invalid type: integer `1`, expected a string"}));

INSTANTIATE_TEST_SUITE_P(
    TrailingBytes, HelperCommandRefuses,
    ::testing::Values(RefusedRequest{R"({"op":"Ping"} x)", "trailing characters at line 1 column 15"},
                      RefusedRequest{"[\"Ping\"]\n\n]", "trailing characters at line 3 column 1"},
                      RefusedRequest{R"({"op":"Ping"}{})", "trailing characters at line 1 column 14"},
                      // Field failures come before bytes after the value.
                      RefusedRequest{R"({"op":"TunDown"} x)", "missing field `adapter_name`"},
                      RefusedRequest{R"(["Ping",1] x)",
                                     "invalid length 1, expected 0 elements in sequence"}));

// Unit variants render as the bare name. Struct variants render as `Name { field: value, ... }` in
// declaration order, with strings quoted and escaped by debug_quote and lists in brackets.
TEST(HelperCommandDebugForm, ShowsTheCommandAsReceived) {
  EXPECT_EQ(debug_form(Ping{}), "Ping");
  EXPECT_EQ(debug_form(KillswitchDisable{}), "KillswitchDisable");
  EXPECT_EQ(debug_form(ForceWfpFlush{}), "ForceWfpFlush");
  EXPECT_EQ(debug_form(TunDown{"eth0"}), R"(TunDown { adapter_name: "eth0" })");
  EXPECT_EQ(debug_form(InstallService{"C:\\a b\\k.exe\n"}),
            R"(InstallService { exe_path: "C:\\a b\\k.exe\n" })");
  EXPECT_EQ(debug_form(full_tun_up_command),
            R"(TunUp { adapter_name: "kolva", gateway: "10.0.0.2/24", dns: ["1.1.1.1", "8.8.8.8"], )"
            R"(xray_config_path: "C:\\k\\config.json", xray_exe_path: "C:\\k\\xray.exe" })");
  EXPECT_EQ(debug_form(KillswitchEnable{{}, "a", 443}),
            R"(KillswitchEnable { server_ips: [], adapter_name: "a", server_port: 443 })");
  EXPECT_EQ(debug_form(KillswitchEnable{{"192.0.2.1", "::1"}, "a", 1}),
            R"(KillswitchEnable { server_ips: ["192.0.2.1", "::1"], adapter_name: "a", server_port: 1 })");
}

TEST(HelperCommandDebugForm, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {std::string("\t\r\n\0\"\\'", 7), R"("\t\r\n\0\"\\'")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85\xc2\xa0", R"("\u{85}\u{a0}")"},              // C1 control, no-break space
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u{200b}\u{2028}")"},  // zero width space, line separator
      {"e\xcc\x81", R"("e\u{301}")"},                         // combining acute accent
      {"\xd0\x96\xd0\xb8\xd0\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\xd0\x96\xd0\xb8\xd0\xbc \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xee\x80\x80", R"("\u{e000}")"},  // private use
      // Bytes that are not UTF-8: one U+FFFD for each maximal ill-formed part, as in the answer.
      {"a\xff\xe2\x82z\xef\xbf\xbd", "\"a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\""},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(debug_quote(text), shown);
}

// escape_control_characters adds no quotes and leaves quotes, backslashes and printable Unicode
// alone. It escapes only C0 controls, DEL, C1 controls and the line and paragraph separators, so
// one message stays on one log line.
TEST(ControlCharacterEscape, EscapesOnlyWhatCouldBreakALogLine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      // Ordinary text stays byte for byte: quotes, backslashes, paths, Cyrillic, emoji.
      {R"(adapter_name 'a b' contains invalid character ' ')",
       R"(adapter_name 'a b' contains invalid character ' ')"},
      {R"(unknown variant `C:\x "y"`, expected one of)", R"(unknown variant `C:\x "y"`, expected one of)"},
      {"\xd0\x96\xd0\xb8\xd0\xbc \xf0\x9f\x98\x80 e\xcc\x81 \xc2\xa0",
       "\xd0\x96\xd0\xb8\xd0\xbc \xf0\x9f\x98\x80 e\xcc\x81 \xc2\xa0"},
      {std::string("\t\r\n\0", 4), R"(\t\r\n\0)"},
      {"\x01\x1b[31m\x1f\x7f", R"(\u{1}\u{1b}[31m\u{1f}\u{7f})"},
      {"\xc2\x80\xc2\x85\xc2\x9f", R"(\u{80}\u{85}\u{9f})"},  // C1 controls, NEL among them
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u{2028}b\u{2029})"},  // line and paragraph separators
      // Bytes that are not UTF-8 cannot end a line and stay as they are.
      {"a\xff\xc2z", "a\xff\xc2z"},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(escape_control_characters(text), shown) << debug_quote(text);
}

// serialize_helper_response writes compact JSON in the order ok, error, data. With only ok set,
// nothing else is written. The last case shows an empty error is still written when data is
// present.
TEST(HelperResponseWriter, WritesCompactJson) {
  EXPECT_EQ(serialize_helper_response({.ok = true}).value(), R"({"ok":true})");
  EXPECT_EQ(serialize_helper_response({.ok = false, .error = "message too large"}).value(),
            R"({"ok":false,"error":"message too large"})");
  EXPECT_EQ(serialize_helper_response(
                {.ok = false, .error = "a\n\"\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0\""})
                .value(),
            "{\"ok\":false,\"error\":\"a\\n\\\"\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0\\\"\"}");
  EXPECT_EQ(
      serialize_helper_response({.ok = false, .error = std::string("\\/\b\f\r\t\x01\x1f\x7f\0", 10)}).value(),
      R"({"ok":false,"error":"\\/\b\f\r\t\u0001\u001f)"
      "\x7f"
      R"(\u0000"})");
  // `data` as the JSON library writes a value.
  EXPECT_EQ(serialize_helper_response(
                {.ok = true,
                 .error = "",
                 .data = nlohmann::json::parse(R"({"b":1,"a":[true,null],"A":"x\n"})").dump()})
                .value(),
            R"({"ok":true,"error":"","data":{"A":"x\n","a":[true,null],"b":1}})");
}

// As with debug_quote, each maximal ill-formed part becomes one U+FFFD: \xff and the truncated
// \xe2\x82 give two, so the output stays valid UTF-8.
TEST(HelperResponseWriter, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(serialize_helper_response({.ok = false, .error = "a\xff\xe2\x82z"}).value(),
            "{\"ok\":false,\"error\":\"a\xef\xbf\xbd\xef\xbf\xbdz\"}");
}

}  // namespace
}  // namespace kolva
