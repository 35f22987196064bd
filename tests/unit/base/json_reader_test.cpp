/*
 * Tests the JSON reader: parse_json_document's error messages and their line and column positions,
 * its nesting limit, the number kinds it picks, string unescaping and member order. It also tests
 * the JsonCursor methods that skip values. Every error text ends in "at line L column C".
 * skip_value must fail with the same text as read_value. skip_value_by_grammar checks syntax only,
 * and it leaves offset just past the value it skipped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/debug_form.hpp"
#include "base/json_reader.hpp"

namespace kolva {
namespace {

// One refused input together with the exact error text it must produce. PrintTo makes gtest name a
// case by debug_quote of its text.
struct RefusedDocument {
  std::string text;
  std::string message;
  friend void PrintTo(const RefusedDocument& c, std::ostream* os) { *os << debug_quote(c.text); }
};

class JsonReaderRefuses : public ::testing::TestWithParam<RefusedDocument> {};

TEST_P(JsonReaderRefuses, WithMessageAndPosition) {
  const auto& [text, message] = GetParam();
  const auto result = parse_json_document(text);
  ASSERT_FALSE(result.has_value()) << text;
  EXPECT_EQ(result.error(), message) << text;
}

// Positions point just past the byte at which the failure was found; at the end of the input,
// at the end.
INSTANTIATE_TEST_SUITE_P(
    Syntax, JsonReaderRefuses,
    ::testing::Values(RefusedDocument{"", "EOF while parsing a value at line 1 column 0"},
                      RefusedDocument{"  \t", "EOF while parsing a value at line 1 column 3"},
                      RefusedDocument{"[", "EOF while parsing a list at line 1 column 1"},
                      RefusedDocument{"[1,", "EOF while parsing a value at line 1 column 3"},
                      RefusedDocument{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                      RefusedDocument{"[1,]", "trailing comma at line 1 column 4"},
                      RefusedDocument{"[,1]", "expected value at line 1 column 2"},
                      RefusedDocument{"{", "EOF while parsing an object at line 1 column 1"},
                      RefusedDocument{R"({"a")", "EOF while parsing an object at line 1 column 4"},
                      RefusedDocument{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
                      RefusedDocument{R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
                      RefusedDocument{R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
                      RefusedDocument{R"({"a" 1})", "expected `:` at line 1 column 6"},
                      RefusedDocument{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
                      RefusedDocument{R"({"a":1,})", "trailing comma at line 1 column 8"},
                      RefusedDocument{R"({1:2})", "key must be a string at line 1 column 2"},
                      RefusedDocument{"nul", "EOF while parsing a value at line 1 column 3"},
                      RefusedDocument{"nulx", "expected ident at line 1 column 4"},
                      RefusedDocument{"tru e", "expected ident at line 1 column 4"},
                      RefusedDocument{"x", "expected value at line 1 column 1"},
                      RefusedDocument{"01", "invalid number at line 1 column 2"},
                      RefusedDocument{"-", "EOF while parsing a value at line 1 column 1"},
                      RefusedDocument{"-a", "invalid number at line 1 column 2"},
                      RefusedDocument{"1.", "EOF while parsing a value at line 1 column 2"},
                      RefusedDocument{"1.e5", "invalid number at line 1 column 3"},
                      RefusedDocument{"1e", "EOF while parsing a value at line 1 column 2"},
                      RefusedDocument{"1e+", "EOF while parsing a value at line 1 column 3"},
                      RefusedDocument{"1ex", "invalid number at line 1 column 3"},
                      RefusedDocument{"1e400", "number out of range at line 1 column 5"},
                      RefusedDocument{"[-1.5e99999999999999999999]",
                                      "number out of range at line 1 column 26"},
                      RefusedDocument{"1 2", "trailing characters at line 1 column 3"},
                      RefusedDocument{"{} x", "trailing characters at line 1 column 4"},
                      RefusedDocument{"[\n1,\n]", "trailing comma at line 3 column 1"},
                      RefusedDocument{"[1,\n", "EOF while parsing a value at line 2 column 0"},
                      RefusedDocument{"[1\r\n,\r\n2 3]", "expected `,` or `]` at line 3 column 3"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonReaderRefuses,
    ::testing::Values(
        RefusedDocument{R"("abc)", "EOF while parsing a string at line 1 column 4"},
        RefusedDocument{R"("a\)", "EOF while parsing a string at line 1 column 3"},
        RefusedDocument{R"("a\x")", "invalid escape at line 1 column 4"},
        RefusedDocument{R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        RefusedDocument{R"("\u12G4")", "invalid escape at line 1 column 7"},
        RefusedDocument{R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        RefusedDocument{R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        RefusedDocument{R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        RefusedDocument{R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        RefusedDocument{R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
        RefusedDocument{R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
        RefusedDocument{
            "\"a\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        RefusedDocument{
            "\"a\nb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Not UTF-8: a stray byte, an overlong slash, an encoded surrogate, a code point past
        // U+10FFFF, a sequence cut short by the closing quote or by an escape.
        RefusedDocument{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        RefusedDocument{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        RefusedDocument{"\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 5"},
        RefusedDocument{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        RefusedDocument{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        RefusedDocument{"\"\xe2\x80\"", "invalid unicode code point at line 1 column 4"},
        RefusedDocument{"\"\xe2\x80\\n\"", "invalid unicode code point at line 1 column 6"},
        RefusedDocument{"{\"k\xff\":1}", "invalid unicode code point at line 1 column 5"},
        // A later failure inside the same string is reported before the bad UTF-8.
        RefusedDocument{"\"\xff", "EOF while parsing a string at line 1 column 2"},
        RefusedDocument{
            "\"\xff\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"}));

// Each array or object that is opened adds one level, so 127 brackets parse and the 128th fails at
// its own column, 128. Each {"a": is 5 bytes, so the 128th { is at column 127*5+1 = 636.
TEST(JsonReader, NestsAtMost127Levels) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_document(deepest).has_value());
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_json_document(too_deep).error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i)
    objects += R"({"a":)";
  EXPECT_EQ(parse_json_document(objects).error(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, ReadsNumbersIntoTheirKinds) {
  // value() throws when parsing fails, so each of these texts must parse.
  auto value_of = [](const char* text) { return parse_json_document(text).value().value; };
  // Non-negative integers that fit in 64 bits become uint64_t, and negative ones that fit become
  // int64_t. Fractions, exponents, -0 and values past either bound become double.
  EXPECT_EQ(std::get<std::uint64_t>(value_of("0")), 0u);
  EXPECT_EQ(std::get<std::uint64_t>(value_of("18446744073709551615")), 18446744073709551615u);
  // One past UINT64_MAX fits no integer kind, so it falls back to double.
  EXPECT_EQ(std::get<double>(value_of("18446744073709551616")), 18446744073709551616.0);
  EXPECT_EQ(std::get<std::int64_t>(value_of("-1")), -1);
  EXPECT_EQ(std::get<std::int64_t>(value_of("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(std::get<double>(value_of("-9223372036854775809")), -9223372036854775809.0);
  // An int64_t cannot carry the sign of -0, so it is read as a double negative zero.
  const double minus_zero = std::get<double>(value_of("-0"));
  EXPECT_TRUE(minus_zero == 0.0 && std::signbit(minus_zero));
  EXPECT_EQ(std::get<double>(value_of("1.5")), 1.5);
  EXPECT_EQ(std::get<double>(value_of("1E2")), 100.0);
  EXPECT_EQ(std::get<double>(value_of("0.1e-2")), 0.001);
  // Underflow is no error: the value rounds to zero, and the negative case keeps its sign.
  // Overflow such as 1e400 is refused instead.
  EXPECT_EQ(std::get<double>(value_of("1e-400")), 0.0);
  EXPECT_TRUE(std::signbit(std::get<double>(value_of("-1e-400"))));
  EXPECT_EQ(std::get<double>(value_of("1.7976931348623157e308")), 1.7976931348623157e308);
}

TEST(JsonReader, UnescapesStrings) {
  const auto value = parse_json_document(R"("\"\\\/\b\f\n\r\t\u00e9\u0000\uD83D\uDE00\u20AC")");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::get<std::string>(value->value), std::string("\"\\/\b\f\n\r\t\xc3\xa9", 10) +
                                                     std::string(1, '\0') + "\xf0\x9f\x98\x80\xe2\x82\xac");
  // Valid raw UTF-8, four-byte sequences included, and the byte 0x7f, which lies outside the
  // refused control range, pass through unchanged.
  EXPECT_EQ(std::get<std::string>(parse_json_document("\"\xd0\x96\x7f\xf4\x8f\xbf\xbf\"")->value),
            "\xd0\x96\x7f\xf4\x8f\xbf\xbf");
}

// JsonObject keeps a sequence of key and value pairs, not a map, so a repeated key keeps both of
// its entries in their places. Whitespace around the document, including a trailing CRLF, is
// accepted.
TEST(JsonReader, KeepsMembersInDocumentOrderWithDuplicates) {
  const auto value = parse_json_document(" {\"b\":1, \"a\":[true,false,null], \"b\":{}}\r\n");
  ASSERT_TRUE(value.has_value());
  const auto& members = std::get<JsonObject>(value->value);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(std::get<std::uint64_t>(members[0].second.value), 1u);
  EXPECT_EQ(members[1].first, "a");
  const auto& items = std::get<JsonArray>(members[1].second.value);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<bool>(items[0].value), true);
  EXPECT_EQ(std::get<bool>(items[1].value), false);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(items[2].value));
  EXPECT_EQ(members[2].first, "b");
  EXPECT_TRUE(std::get<JsonObject>(members[2].second.value).empty());
}

// Each text is read by one fresh cursor and skipped by another, and failure_text must match
// between them. The skipping path therefore has to make the same number, UTF-8, escape and syntax
// checks as reading does.
TEST(JsonReader, SkippingChecksWhatReadingChecks) {
  // The pipe skips members it does not need; the same failures must surface there.
  for (const char* text : {"[1e400]", "[\"\xff\"]", "[\"\\uD800\"]", "[01]", "[nul]", "[{1:2}]",
                           "[{\"a\" 1}]", "[{\"a\":1,}]", "[[1 2]]", "[{\"a\":1"}) {
    JsonCursor read(text);
    JsonValue value;
    ASSERT_FALSE(read.read_value(value, 0)) << text;
    JsonCursor skip(text);
    ASSERT_FALSE(skip.skip_value(0)) << text;
    EXPECT_EQ(skip.failure_text(), read.failure_text()) << text;
  }
}

// skip_value_by_grammar accepts text that is valid JSON syntax even where skip_value refuses it.
// The 100000-deep input shows that it does not stop at the 127-level limit.
TEST(JsonReader, SkippingByTheGrammarAloneRefusesOnlyBrokenJson) {
  // What only the strict reading refuses: numbers out of range, unpaired surrogates, depth.
  const std::string deep = std::string(100000, '[') + "{}" + std::string(100000, ']');
  // Each text is well formed but breaks a rule of the strict reading: a number out of range,
  // unpaired surrogates, or depth.
  for (const std::string& text : {std::string("[1e400]"), std::string("[\"\\uDC00\\uD800\"]"),
                                  std::string("{\"\\uD800\":-1e-999}"), deep}) {
    JsonCursor strict(text);
    EXPECT_FALSE(strict.skip_value(0)) << text.substr(0, 20);
    JsonCursor grammar(text);
    ASSERT_TRUE(grammar.skip_value_by_grammar()) << text.substr(0, 20);
    // The whole text was consumed, so nothing was left unskipped.
    EXPECT_EQ(grammar.offset(), text.size());
  }
  // Broken JSON fails the same way under both.
  for (const char* text : {"[01]", "[nul]", "[{1:2}]", "[{\"a\" 1}]", "[{\"a\":1,}]", "[[1 2]]", "[{\"a\":1",
                           "[\"\\x\"]", "[\"\\u12\"]", "[1}", "[\"a\tb\"]", "[1.]", "[-]"}) {
    // Here both fail, and with the same message, so the grammar-only skip reports positions the
    // same way as the strict one.
    JsonCursor strict(text);
    ASSERT_FALSE(strict.skip_value(0)) << text;
    JsonCursor grammar(text);
    ASSERT_FALSE(grammar.skip_value_by_grammar()) << text;
    EXPECT_EQ(grammar.failure_text(), strict.failure_text()) << text;
  }
  // Text after the value is not its concern. It stops just past the final ], at offset 18, the
  // length of the bracketed part, without reading " tail".
  JsonCursor followed("[1, {\"a\": [true]}] tail");
  ASSERT_TRUE(followed.skip_value_by_grammar());
  EXPECT_EQ(followed.offset(), 18u);
}

}  // namespace
}  // namespace kolva
