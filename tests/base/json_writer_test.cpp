#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace velto::base {
namespace {

// Turns the append-style call, which adds to an existing buffer, into one that returns just the
// quoted text.
std::string as_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string json;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class JsonString : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonString, Escapes) { EXPECT_EQ(as_json_string(GetParam().input), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(EscapeCase{"empty", "", R"("")"}, EscapeCase{"quote", "a\"b", R"("a\"b")"},
                    EscapeCase{"backslash", "a\\b", R"("a\\b")"},
                    EscapeCase{"short_forms", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                    EscapeCase{"nul", std::string("\0", 1), R"("\u0000")"}, EscapeCase{"u0001", "\x01", R"("\u0001")"},
                    EscapeCase{"vertical_tab", "\v", R"("\u000b")"}, EscapeCase{"escape_char", "\x1b", R"("\u001b")"},
                    EscapeCase{"unit_separator", "\x1f", R"("\u001f")"},
                    EscapeCase{"mixed_from_the_protocol", "q\" b\\ n\n t\t c\x01", R"("q\" b\\ n\n t\t c\u0001")"},
                    EscapeCase{"solidus_unescaped", "a/b</script>", R"("a/b</script>")"},
                    EscapeCase{"delete_unescaped", "\x7f", "\"\x7f\""},
                    EscapeCase{"c1_unescaped", "\u0085", "\"\u0085\""},
                    EscapeCase{"non_ascii_unescaped", "ação 日本 😀", "\"ação 日本 😀\""},
                    EscapeCase{"line_separators_unescaped", "\u2028\u2029", "\"\u2028\u2029\""},
                    EscapeCase{"lone_continuation_byte", "a\x80z", "\"a\ufffdz\""},
                    EscapeCase{"invalid_lead_bytes", "\xc0\xc1\xf5\xff", "\"\ufffd\ufffd\ufffd\ufffd\""},
                    EscapeCase{"truncated_at_end", "ok\xf0\x9f\x98", "\"ok\ufffd\""},
                    EscapeCase{"encoded_surrogate", "\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},
                    EscapeCase{"overlong_slash", "\xc0\xaf", "\"\ufffd\ufffd\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller never writes a comma, yet the expected text has one between siblings at every level
// and none inside the empty object. Empty optionals drop both key and value, while an optional
// holding 0 is still written.
TEST(JsonWriter, NestsWithCommasAndNoBlanks) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("a", std::string_view("x"));
  w.key("list");
  w.begin_array();
  w.begin_object();
  w.member("n", std::uint64_t{0});
  w.end_object();
  w.begin_object();
  w.end_object();
  w.value(std::uint64_t{18446744073709551615u});
  w.value(std::string_view(""));
  w.end_array();
  w.member("absent", std::optional<std::string>{});
  w.member("absent_number", std::optional<std::uint16_t>{});
  w.member("zero", std::optional<std::uint16_t>{0});
  w.end_object();
  EXPECT_EQ(out, R"({"a":"x","list":[{"n":0},{},18446744073709551615,""],"zero":0})");
}

// Reads back the writer's own escapes (only those it produces).
std::string unescape(std::string_view json) {
  std::string out;
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    const char e = json[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u':
        out += static_cast<char>(std::stoi(std::string(json.substr(i + 1, 4)), nullptr, 16));
        i += 4;
        break;
      default: out += e; break;
    }
  }
  return out;
}

// The output must be valid UTF-8 with no raw byte below 0x20. Undoing its escapes must give
// exactly what to_valid_utf8 makes of the input, so the writer's replacements match the repair
// function byte for byte.
TEST(JsonString, AnyBytesGiveValidUtf8ThatReadsBackAsTheRepairedText) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 5000; ++round) {
    std::string input(rng() % 24, '\0');
    for (auto& ch : input) {
      // Favour the interesting bytes: controls, quote, backslash and UTF-8 lead and continuation bytes.
      const auto pick = rng() % 4;
      // Pick 0 gives a control byte, pick 1 a byte with the high bit set, and picks 2 and 3 any
      // byte.
      ch = static_cast<char>(pick == 0 ? rng() % 0x20 : pick == 1 ? 0x80 + rng() % 0x80 : rng() % 0x100);
    }
    const auto json = as_json_string(input);
    ASSERT_TRUE(is_valid_utf8(json));
    for (const char ch : json) ASSERT_GE(static_cast<unsigned char>(ch), 0x20);
    ASSERT_EQ(unescape(json), to_valid_utf8(input));
  }
}

}  // namespace
}  // namespace velto::base
