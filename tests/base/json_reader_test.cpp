/*
 * Tests for the JSON reader. parse turns text into a Value tree, or into a JsonError whose message
 * ends with "at line L column C". describe, float_text and JsonError render values and errors as
 * text. A table of malformed inputs pins each error message and its position. Other tests pin the
 * nesting limit, the numeric kind each number takes, how escapes resolve, where strings end, that
 * repeated keys are kept, and the plain decimal form of doubles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace velto::base::json {
namespace {

// Reduces a parse to one comparable string: "ok" on success, otherwise the whole error message
// with its position, so one table row checks both.
std::string error_text(std::string_view text) {
  const auto v = parse(text);
  return v ? std::string("ok") : v.error().message();
}

struct SyntaxCase {
  const char* name;
  std::string text;
  std::string error;
};

// Lets gtest print a failing case by its name instead of its raw bytes, several of which are not
// valid UTF-8.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, MessageAndPosition) { EXPECT_EQ(error_text(GetParam().text), GetParam().error); }

// Lines start at 1 and advance after each line feed, and columns count the bytes consumed on that
// line, so "" fails at column 0. EOF errors point past the last byte, so "[1,2" fails at column 4.
// Other errors point at the offending byte: "ping" fails at column 1 and "[1 2]" at column 4, on
// the '2'.
INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxErrors,
    ::testing::Values(
        SyntaxCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"BlanksOnly", "  \t", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"NoValue", "ping", "expected value at line 1 column 1"},
        SyntaxCase{"AfterLineFeed", "[1,\n", "EOF while parsing a value at line 2 column 0"},
        SyntaxCase{"ListEof", "[1,2", "EOF while parsing a list at line 1 column 4"},
        SyntaxCase{"ObjectEof", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"ObjectEofBeforeColon", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"StringEof", "\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"ListComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"ObjectComma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"IdentShort", "nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"IdentWrong", "[trUe]", "expected ident at line 1 column 4"},
        SyntaxCase{"Escape", "\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"HexDigit", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"HexEof", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        SyntaxCase{"MinusAlone", "-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"MinusLetter", "-a", "invalid number at line 1 column 2"},
        SyntaxCase{"PointEof", "1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"PointNoDigit", "[1.e5]", "invalid number at line 1 column 4"},
        SyntaxCase{"ExponentEof", "1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"ExponentNoDigit", "1ex", "invalid number at line 1 column 3"},
        SyntaxCase{"Overflow", "[-1e400]", "number out of range at line 1 column 7"},
        SyntaxCase{"LongIntegerOverflow", std::string(400, '9'), "number out of range at line 1 column 400"},
        SyntaxCase{"IllFormedUtf8", "[\"a\xff\" ]", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"TruncatedUtf8", "\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"ControlCharacter", "\"a\x01\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"KeyNotString", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"KeyComma", "{,}", "key must be a string at line 1 column 2"},
        SyntaxCase{"LoneTrailingSurrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"LeadingWithoutTrailing", "\"\\ud800\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"LeadingThenQuote", "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"LeadingThenOtherEscape", "\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"ListTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"ObjectTrailingComma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"TrailingCharacters", "1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"ThirdLine", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        // Columns count bytes: é is two.
        SyntaxCase{"AfterMultiByte", "[\"\xc3\xa9\" 1]", "expected `,` or `]` at line 1 column 7"},
        SyntaxCase{"TooDeep", std::string(128, '['), "recursion limit exceeded at line 1 column 128"}),
    [](const auto& info) { return std::string(info.param.name); });

// 127 nested arrays parse. The second input reaches depth 128 through 126 brackets, one brace and
// one more bracket. Counting bytes, '{' is 127, then '"', 'a', '"' and ':', and the last '[' is
// byte 132, where the error lands.
TEST(Reader, NestingLimitBoundary) {
  EXPECT_EQ(error_text(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(error_text(std::string(126, '[') + "{\"a\":[" + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 132");
}

// In-range integers keep an integer kind, uint64 when non-negative and int64 when negative, so
// both ends of each range come back exactly. An exponent that underflows, or a huge exponent on a
// zero mantissa, gives 0.0 rather than an error, unlike -1e400 in the table.
TEST(Reader, NumbersKeepTheirKind) {
  const auto one = [](std::string_view text) { return *parse(text); };
  EXPECT_EQ(one("0"), Value(std::uint64_t{0}));
  EXPECT_EQ(one("18446744073709551615"), Value(UINT64_MAX));
  EXPECT_EQ(one("-1"), Value(std::int64_t{-1}));
  EXPECT_EQ(one("-9223372036854775808"), Value(INT64_MIN));
  // Past the 64-bit ranges, with a fraction or an exponent, and -0: doubles.
  EXPECT_EQ(one("18446744073709551616"), Value(18446744073709551616.0));
  EXPECT_EQ(one("-9223372036854775809"), Value(-9223372036854775809.0));
  EXPECT_EQ(one("3e1"), Value(30.0));
  EXPECT_EQ(one("1E+2"), Value(100.0));
  EXPECT_EQ(one("30.0"), Value(30.0));
  EXPECT_EQ(one("-1.5e-3"), Value(-0.0015));
  EXPECT_EQ(one("1e-400"), Value(0.0));
  EXPECT_EQ(one("0e999999999999999999999"), Value(0.0));
  // Equality cannot show the sign of zero, since -0.0 == 0.0, so the sign bit is checked directly.
  const auto neg_zero = one("-0");
  ASSERT_NE(neg_zero.get_if<double>(), nullptr);
  EXPECT_TRUE(std::signbit(*neg_zero.get_if<double>()));
}

TEST(Reader, StringsResolveEscapes) {
  EXPECT_EQ(*parse(R"("\"\\\/\b\f\n\r\t\u00e9\u0000\ud83d\ude00x")"),
            Value(std::string("\"\\/\b\f\n\r\t\xc3\xa9", 10) + std::string("\0\xf0\x9f\x98\x80x", 6)));
  EXPECT_EQ(*parse("\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""),
            Value(std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")));
}

TEST(Reader, EscapedStringsEndAtTheirOwnQuote) {
  // Each string is sized from its raw bytes up to the first quote that no
  // odd run of backslashes escapes; the strings after it must stay apart.
  const auto v = parse(R"(["a\\", "b\\\"c", "\\\\", "\n", "d\"e\"", "plain"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(Array{Value(std::string("a\\")), Value(std::string("b\\\"c")), Value(std::string("\\\\")),
                            Value(std::string("\n")), Value(std::string("d\"e\"")), Value(std::string("plain"))}));
  // The third backslash of the run escapes the closing quote, so the string never ends and the EOF
  // error lands past the eighth and last byte.
  EXPECT_EQ(error_text(R"(["a\\\"])"), "EOF while parsing a string at line 1 column 8");
}

// The repeated key "a" is kept twice, in input order, so Object behaves as an ordered list of
// pairs. Blanks around the value and a trailing CR LF are accepted.
TEST(Reader, BuildsTheTree) {
  const auto v = parse(" {\"a\": [1, -2, 2.5, true, false, null, \"s\"], \"b\": {}, \"a\": []} \r\n");
  ASSERT_TRUE(v) << v.error().message();
  Object expected;
  expected.push_back({"a", Value(Array{Value(std::uint64_t{1}), Value(std::int64_t{-2}), Value(2.5), Value(true),
                                       Value(false), Value(), Value(std::string("s"))})});
  expected.push_back({"b", Value(Object{})});
  expected.push_back({"a", Value(Array{})});
  EXPECT_EQ(*v, Value(std::move(expected)));
}

// describe gives the type phrase used in messages. Scalars show their text in backticks, and
// strings are quoted with their escapes.
TEST(Describe, NamesEveryKind) {
  EXPECT_EQ(describe(Value()), "unit value");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(std::uint64_t{5})), "integer `5`");
  EXPECT_EQ(describe(Value(std::int64_t{-1})), "integer `-1`");
  EXPECT_EQ(describe(Value(30.0)), "floating point `30.0`");
  EXPECT_EQ(describe(Value(std::string("a\nb\"\\"))), R"(string "a\nb\"\\")");
  EXPECT_EQ(describe(Value(Array{})), "sequence");
  EXPECT_EQ(describe(Value(Object{})), "map");
}

// In these cases float_text writes plain decimal with no exponent and always a fractional part. It
// uses the shortest digits that read back and pads with zeros, so 1e21 prints 22 digits and 5e-324
// prints 323 zeros after the point.
TEST(Describe, FloatsInShortestPlainDecimal) {
  const struct {
    double d;
    const char* text;
  } cases[] = {
      {30.0, "30.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.5e-7, "0.00000015"},
      {1e21, "1000000000000000000000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {-9223372036854775809.0, "-9223372036854776000.0"},

  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.d), c.text) << c.d;
  EXPECT_EQ(float_text(5e-324), "0." + std::string(323, '0') + "5");
}

// The position is appended only when one is given, even if the column is 0. unknown_variant says
// "one of" only when more than one name is expected.
TEST(JsonErrorText, PositionOnlyWhenKnown) {
  EXPECT_EQ((JsonError{"missing field `fps`"}).message(), "missing field `fps`");
  EXPECT_EQ((JsonError{"expected value", 2, 0}).message(), "expected value at line 2 column 0");
  EXPECT_EQ(JsonError::unknown_variant("x", {"a"}).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(JsonError::unknown_variant("x", {"a", "b", "c"}).message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace velto::base::json
