/*
 * Checks the address parser and the request validators against tables, where each case pairs an
 * input with the exact text the check must return and "ok" stands for success. The address tests
 * set which text forms parse_ip_address accepts and which bytes parse_ipv4 and parse_ipv6 produce.
 * The rule tests cover adapter names, text fields and gateways one rule at a time. The
 * parameterized suite passes whole HelperCommand values to validate_command with two fields broken
 * at once, so the expected message shows which check runs first. The last test fixes the byte
 * length of the port message.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/ip_address.hpp"
#include "protocol/validation.hpp"

namespace kolva {
namespace {

// Turns both outcomes into one string, so each table row needs a single EXPECT_EQ and a failure
// prints the actual message.
std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}

// ---- Addresses --------------------------------------------------------------------------------

TEST(IpAddress, AcceptsTheTextForms) {
  // IPv6 groups may have leading zeros, up to four hex digits, as the last entry shows. IPv4
  // octets may not, as 010 and 02 in the refused list show. An embedded dotted quad counts as two
  // groups, so six groups plus a quad make all eight.
  const char* accepted[] = {
      "0.0.0.0",
      "192.0.2.53",
      "255.255.255.255",
      "10.0.0.2",
      "::",
      "::1",
      "1::",
      "2001:db8::53",
      "FE80::2",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1:2:3::6:7:8",
      "::ffff:192.0.2.1",
      "1:2:3:4:5:6:192.0.2.1",
      "::192.0.2.1",
      "1::192.0.2.1",
      "0000:00:0:ffff::abcd",
  };
  for (const char* text : accepted)
    EXPECT_TRUE(parse_ip_address(text).has_value()) << text;
}

TEST(IpAddress, RefusesEverythingElse) {
  const char* refused[] = {
      "",
      " 192.0.2.53",
      "192.0.2.53 ",
      "192.0.2",
      "192.0.2.53.1",
      "256.0.2.53",
      "010.0.0.2",
      "1.02.3.4",
      "1..2.3",
      "1.2.3.4.",
      "+1.2.3.4",
      "1.2.3.1234",
      "0x1.2.3.4",
      ":",
      ":::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::8",
      "1::2::3",
      "1:::2",
      ":1::",
      "::1:",
      "12345::",
      "g::",
      "[::1]",
      "fe80::1%3",
      "::/64",
      "1.2.3.4::",
      "::1.2.3.4:1",
      "1:2:3:4:5:6::1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:1.2.3",
      "::256.1.1.1",
      "::01.2.3.4",
  };
  for (const char* text : refused)
    EXPECT_FALSE(parse_ip_address(text).has_value()) << text;
}

// The groups are written big-endian into the 16 bytes. In 2001:db8::c0:1 the :: fills offsets 4 to
// 11 with zeros, c0 becomes 0x00,0xc0 at offsets 12 and 13, and 1 becomes 0x00,0x01 at offsets 14
// and 15.
TEST(IpAddress, YieldsTheAddressBytes) {
  EXPECT_EQ(parse_ipv4("192.0.2.1"), (Ipv4Address{192, 0, 2, 1}));
  EXPECT_FALSE(parse_ipv4("::1").has_value());
  EXPECT_EQ(parse_ipv6("2001:db8::c0:1"),
            (Ipv6Address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 1}));
  // The embedded quad supplies the last four bytes directly, after the ffff group.
  EXPECT_EQ(parse_ipv6("::ffff:192.0.2.1"),
            (Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}));
  // A one-digit group sits in the low byte of its pair, so 1:: starts 0x00,0x01.
  EXPECT_EQ(parse_ipv6("1::"), (Ipv6Address{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // IPv4 first: a dotted quad is never read as IPv6.
  EXPECT_TRUE(std::holds_alternative<Ipv4Address>(parse_ip_address("10.0.0.1").value()));
  // The leading :: turns the same quad into an IPv6 address, with the quad in bytes 12 to 15.
  EXPECT_TRUE(std::holds_alternative<Ipv6Address>(parse_ip_address("::10.0.0.1").value()));
}

// ---- The single rules -------------------------------------------------------------------------

struct RuleCase {
  std::string input;
  std::string outcome;
};

TEST(ValidateAdapterName, FollowsTheRule) {
  // Each repetition adds a two-byte UTF-8 sequence, so 30 repetitions make 60 bytes. That stays
  // within 64 and lets the name reach the character check.
  const std::string cyrillic30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i)
      s += "\xd0\x96";
    return s;
  }();
  // Three more repetitions make 66 bytes but only 33 characters. The expected length message
  // therefore shows that the limit of 64 counts bytes and is checked before the characters.
  const std::string cyrillic33 = cyrillic30 + "\xd0\x96\xd0\x96\xd0\x96";
  // ASCII letters, digits, hyphen and underscore pass, while a space, a dot, a line feed or a
  // non-ASCII sequence fails. The message quotes the whole name and the first bad character, with
  // a multi-byte character given whole.
  const RuleCase cases[] = {
      {"", "adapter_name must not be empty"},
      {std::string(64, 'a'), "ok"},
      {std::string(65, 'a'), "adapter_name '" + std::string(65, 'a') + "' exceeds 64 characters"},
      {"Ethernet-2_b", "ok"},
      {"kolva tun", "adapter_name 'kolva tun' contains invalid character ' '"},
      {"a.b", "adapter_name 'a.b' contains invalid character '.'"},
      {"a\nb", "adapter_name 'a\nb' contains invalid character '\n'"},
      {cyrillic30, "adapter_name '" + cyrillic30 + "' contains invalid character '\xd0\x96'"},
      {cyrillic33, "adapter_name '" + cyrillic33 + "' exceeds 64 characters"},
      {"ok\xe2\x82\xac", "adapter_name 'ok\xe2\x82\xac' contains invalid character '\xe2\x82\xac'"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(outcome(validate_adapter_name(name)), expected) << name;
}

TEST(ValidateTextField, RefusesEmptyTextsAndControlCharacters) {
  // Unlike the adapter-name message, this one names no character. The field name passed in is its
  // only variable part, as the xray_config_path check at the end shows.
  const std::string control = "xray_exe_path contains invalid character (newline/control char)";
  // Refused are tab, CR, LF, NUL, 0x1f, DEL and the two-byte sequences of the C1 range. A lone
  // space, a no-break space and a non-ASCII path pass.
  const RuleCase cases[] = {
      {"", "xray_exe_path must not be empty"},
      {"C:\\Program Files\\Kolva\\xray.exe", "ok"},
      {"C:\\\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb3\\x.exe", "ok"},
      {"a\tb", control},
      {"a\nb", control},
      {"a\rb", control},
      {std::string("a\0b", 3), control},
      {"a\x1f", control},
      {"a\x7f", control},
      {"a\xc2\x85", control},  // U+0085
      {"a\xc2\x9f", control},  // U+009F
      {"a\xc2\xa0", "ok"},     // U+00A0 is no control character
      {" ", "ok"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(outcome(validate_text_field("xray_exe_path", value)), expected) << value;
  }
  EXPECT_EQ(outcome(validate_text_field("xray_config_path", "")), "xray_config_path must not be empty");
}

TEST(ValidateGateway, FollowsTheRule) {
  const RuleCase cases[] = {
      {"10.0.0.2/24", "ok"},
      {"10.0.0.2/+24", "ok"},
      {"10.0.0.2/024", "ok"},
      {"10.0.0.2/0000000024", "ok"},
      {"fe80::2/64", "ok"},
      {"10.0.0.2/40", "ok"},
      {"10.0.0.2/128", "ok"},
      {"10.0.0.2/0", "ok"},
      {"10.0.0.2", "gateway '10.0.0.2' is missing prefix length"},
      {"abc", "gateway 'abc' is missing prefix length"},
      {"10.0.0.2/", "gateway '10.0.0.2/' has an invalid prefix length"},
      {"10.0.0.2/24/1", "gateway '10.0.0.2/24/1' has an invalid prefix length"},
      {"10.0.0.2/256", "gateway '10.0.0.2/256' has an invalid prefix length"},
      {"10.0.0.2/ 24", "gateway '10.0.0.2/ 24' has an invalid prefix length"},
      {"10.0.0.2/+", "gateway '10.0.0.2/+' has an invalid prefix length"},
      {"10.0.0.2/-1", "gateway '10.0.0.2/-1' has an invalid prefix length"},
      {"10.0.0.2/24 ", "gateway '10.0.0.2/24 ' has an invalid prefix length"},
      {"10.0.0.2/129", "gateway '10.0.0.2/129' prefix 129 exceeds 128"},
      {"10.0.0.2/+0255", "gateway '10.0.0.2/+0255' prefix 255 exceeds 128"},
      {"010.0.0.2/24", "gateway '010.0.0.2/24' has an invalid IP address part"},
      {" 10.0.0.2/24", "gateway ' 10.0.0.2/24' has an invalid IP address part"},
      {"/24", "gateway '/24' has an invalid IP address part"},
      {"[fe80::2]/64", "gateway '[fe80::2]/64' has an invalid IP address part"},
      {"abc/999", "gateway 'abc/999' has an invalid IP address part"},
  };
  // Two prefix failures differ here. 256 is reported as an invalid prefix length, while +0255
  // parses to 255 and then fails the 128 limit. A blank on either side of the number makes it
  // invalid.
  for (const auto& [gateway, expected] : cases)
    EXPECT_EQ(outcome(validate_gateway(gateway)), expected) << gateway;
}

// ---- Whole commands ---------------------------------------------------------------------------

TunUp good_tun_up() {
  // Passes every check, so a variant that breaks one or two fields shows exactly which check
  // fires.
  return TunUp{"kolva", "10.0.0.2/24", {"192.0.2.53", "2001:db8::53"}, "C:\\k\\c.json", "C:\\k\\xray.exe"};
}

struct CommandCase {
  const char* what;
  HelperCommand command;
  std::string outcome;
  // Lets googletest print a failing parameter by its label instead of dumping the bytes of the
  // command variant.
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }
};

class ValidateCommand : public ::testing::TestWithParam<CommandCase> {};

// Each case that breaks two fields fixes the order of the checks. For TunUp the order is adapter
// name, gateway, dns entries in the order sent, config path, then exe path. For KillswitchEnable
// it is adapter name, server IPs, then port.
TEST_P(ValidateCommand, ReportsTheFirstFailedCheck) {
  EXPECT_EQ(outcome(validate_command(GetParam().command)), GetParam().outcome) << GetParam().what;
}

// Takes a captureless lambda, which converts to this function pointer, so each variant is a single
// expression in the case list.
TunUp tun_up_with(void (*change)(TunUp&)) {
  TunUp command = good_tun_up();
  change(command);
  return command;
}

// The InstallService case with a line feed passes, so its exe_path is only checked for emptiness,
// unlike the xray paths. Ports 1 and 65535 bound the accepted range.
INSTANTIATE_TEST_SUITE_P(
    Variants, ValidateCommand,
    ::testing::Values(
        CommandCase{"good TunUp", good_tun_up(), "ok"},
        CommandCase{"TunUp with empty dns", tun_up_with([](TunUp& c) { c.dns.clear(); }), "ok"},
        CommandCase{"adapter name before gateway", tun_up_with([](TunUp& c) {
                      c.adapter_name = "";
                      c.gateway = "bad";
                    }),
                    "adapter_name must not be empty"},
        CommandCase{"gateway before dns", tun_up_with([](TunUp& c) {
                      c.gateway = "10.0.0.2";
                      c.dns = {"x"};
                    }),
                    "gateway '10.0.0.2' is missing prefix length"},
        CommandCase{"first bad dns entry, as sent", tun_up_with([](TunUp& c) {
                      // The valid first entry passes, and the second, which has a leading blank,
                      // is reported even though the third is also bad. Entries are not trimmed.
                      c.dns = {"192.0.2.53", " 192.0.2.53", "256.0.2.53"};
                    }),
                    "dns entry ' 192.0.2.53' is not a valid IP address"},
        CommandCase{"short dns entry", tun_up_with([](TunUp& c) { c.dns = {"192.0.2"}; }),
                    "dns entry '192.0.2' is not a valid IP address"},
        CommandCase{"dns before paths", tun_up_with([](TunUp& c) {
                      c.dns = {"256.0.2.53"};
                      c.xray_config_path = "";
                    }),
                    "dns entry '256.0.2.53' is not a valid IP address"},
        CommandCase{"config path before exe path", tun_up_with([](TunUp& c) {
                      c.xray_config_path = "";
                      c.xray_exe_path = "";
                    }),
                    "xray_config_path must not be empty"},
        CommandCase{"exe path with DEL", tun_up_with([](TunUp& c) { c.xray_exe_path = "a\x7f"; }),
                    "xray_exe_path contains invalid character (newline/control char)"},
        CommandCase{"TunDown", TunDown{"Ethernet-2_b"}, "ok"},
        CommandCase{"TunDown bad name", TunDown{"a b"}, "adapter_name 'a b' contains invalid character ' '"},
        CommandCase{"InstallService empty", InstallService{""}, "exe_path must not be empty"},
        CommandCase{"InstallService with a line feed", InstallService{"C:\\a\nb"}, "ok"},
        CommandCase{"KillswitchEnable", KillswitchEnable{{"192.0.2.1", "2001:db8::1"}, "kolva", 443}, "ok"},
        CommandCase{"KillswitchEnable without servers", KillswitchEnable{{}, "kolva", 443}, "ok"},
        CommandCase{"KillswitchEnable adapter name first", KillswitchEnable{{"x"}, "", 0},
                    "adapter_name must not be empty"},
        CommandCase{"KillswitchEnable bad server", KillswitchEnable{{"192.0.2.1", "1.2.3.4 "}, "kolva", 0},
                    "server_ip '1.2.3.4 ' is not a valid IP address"},
        CommandCase{"KillswitchEnable port 0", KillswitchEnable{{}, "kolva", 0},
                    "server_port must be in range 1\xE2\x80\x93"
                    "65535"},
        CommandCase{"KillswitchEnable port 1", KillswitchEnable{{}, "kolva", 1}, "ok"},
        CommandCase{"KillswitchEnable port 65535", KillswitchEnable{{}, "kolva", 65535}, "ok"},
        CommandCase{"KillswitchDisable", KillswitchDisable{}, "ok"},
        CommandCase{"ForceWfpFlush", ForceWfpFlush{}, "ok"}, CommandCase{"Ping", Ping{}, "ok"}));

TEST(ValidateCommandText, PortMessageIsThirtyEightBytesWithAnEnDash) {
  const auto result = validate_command(KillswitchEnable{{}, "kolva", 0});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().size(), 38u);
  // The literal is split after the en dash so that the hex escape does not swallow the digits
  // 65535. The 38 bytes are 35 ASCII characters plus the three-byte dash.
  EXPECT_NE(result.error().find("1\xE2\x80\x93"
                                "65535"),
            std::string::npos);
}

}  // namespace
}  // namespace kolva
