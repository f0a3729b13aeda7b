/*
 * Tests RoomCode parsing, random generation, debug text and equality, along with CoreError
 * messages and Role names. The parse table pins a lenient reading: separators are dropped, letters
 * are upper-cased and look-alike letters are mapped to digits before the length and alphabet are
 * checked. Every rejection must be the invalid_room_code error with the fixed text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "core/id.hpp"

namespace velto::core {
namespace {

struct ParseCase {
  const char* name;
  std::string input;
  std::optional<std::string> code;  // absent: invalid
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class RoomCodeParse : public testing::TestWithParam<ParseCase> {};

// A successful parse must give the normalised string. A failure must be exactly invalid_room_code,
// whose message is "invalid room code".
TEST_P(RoomCodeParse, ReadsLeniently) {
  const auto& c = GetParam();
  const auto parsed = RoomCode::parse(c.input);
  if (c.code) {
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->as_str(), *c.code);
  } else {
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error(), CoreError::invalid_room_code());
    EXPECT_EQ(parsed.error().message(), "invalid room code");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomCodeParse,
    testing::Values(
        ParseCase{"plain", "ABC123", "ABC123"}, ParseCase{"lower_case", "abcxyz", "ABCXYZ"},
        ParseCase{"blanks_around", "  AB C12 3 ", "ABC123"},
        ParseCase{"tabs_and_line_breaks", "\tAB\r\nC1\v2\f3\n", "ABC123"},
        ParseCase{"hyphens_anywhere", "-AB-C-123-", "ABC123"},
        // U+00A0, U+2003, U+3000, U+0085, U+2028, U+202F, U+205F, U+1680
        ParseCase{"unicode_white_space", "\u00a0A\u2003B\u3000C\u00851\u20282\u202f3\u205f\u1680", "ABC123"},
        ParseCase{"look_alikes_upper", "IL0O1I", "110011"}, ParseCase{"look_alikes_lower", "ilo-ilo", "110110"},
        ParseCase{"look_alikes_at_every_place", "oabcdi", "0ABCD1"}, ParseCase{"all_symbols_valid", "VWXYZ9", "VWXYZ9"},
        ParseCase{"five_symbols", "ABC12", {}}, ParseCase{"seven_symbols", "ABC1234", {}}, ParseCase{"empty", "", {}},
        ParseCase{"only_blanks", "  -  ", {}}, ParseCase{"capital_u", "ABCU12", {}}, ParseCase{"small_u", "abcu12", {}},
        ParseCase{"accented_letter", "ABC12\u00c9", {}}, ParseCase{"accented_letter_in_five_bytes", "ABC\u00e91", {}},
        ParseCase{"punctuation", "ABC_12", {}},
        // U+200B (zero width space) is not White_Space.
        ParseCase{"zero_width_space", "ABC\u200b123", {}},
        ParseCase{"ill_formed_utf8",
                  "ABC\xff"
                  "123",
                  {}},
        ParseCase{"nul_byte",
                  std::string("ABC\0"
                              "12",
                              6),
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of 200 random codes must be six characters, all found in kAlphabet, and must parse back to
// an equal code.
TEST(RoomCode, RandomCodesUseTheAlphabetAndParseBackToThemselves) {
  for (int i = 0; i < 200; ++i) {
    const auto code = RoomCode::random();
    ASSERT_EQ(code.as_str().size(), 6u);
    for (char c : code.as_str()) EXPECT_NE(RoomCode::kAlphabet.find(c), std::string_view::npos);
    EXPECT_EQ(RoomCode::parse(code.as_str()), code);
  }
}

// debug shows the normalised form, and codes that normalise alike compare equal.
TEST(RoomCode, DebugFormAndEquality) {
  EXPECT_EQ(RoomCode::parse("abc-123")->debug(), "RoomCode(\"ABC123\")");
  EXPECT_EQ(RoomCode::parse("abc-123"), RoomCode::parse("ABC123"));
  EXPECT_NE(RoomCode::parse("ABC124"), RoomCode::parse("ABC123"));
}

TEST(CoreError, Texts) {
  EXPECT_EQ(CoreError::invalid_peer_id().message(), "invalid peer id");
  EXPECT_EQ(CoreError::protocol("bad").message(), "protocol: bad");
  EXPECT_EQ(CoreError::room_full(*RoomCode::parse("ABC123")).message(), "room ABC123 is full");
  EXPECT_EQ(CoreError::json("expected value at line 1 column 1").message(), "expected value at line 1 column 1");
}

// Wire names are lower-case and debug names capitalised.
TEST(Role, Names) {
  EXPECT_EQ(role_wire_name(Role::Host), "host");
  EXPECT_EQ(role_wire_name(Role::Guest), "guest");
  EXPECT_EQ(role_debug_name(Role::Host), "Host");
  EXPECT_EQ(role_debug_name(Role::Guest), "Guest");
}

}  // namespace
}  // namespace velto::core
