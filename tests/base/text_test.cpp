/*
 * Tests for text helpers. to_valid_utf8 and is_valid_utf8 repair or detect ill-formed UTF-8.
 * debug_quoted shows text in quotes, escaping what does not print. os_thread_name shortens thread
 * names for the system, and spawn_thread and current_thread_name keep the full name. clipped and
 * clip shorten long text at a character boundary and note its size.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/thread.hpp"

namespace velto::base {
namespace {

// Each maximal ill-formed piece becomes one U+FFFD, three bytes EF BF BD. A cut-short valid prefix
// counts as one piece, while each byte that can never begin or continue a valid sequence counts
// alone.
TEST(Utf8, RepairReplacesMaximalSubparts) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                              // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate is three bad bytes
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << debug_quoted(c.in);
    // Text is valid exactly when repair leaves it unchanged, which ties the two functions
    // together.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(DebugQuoted, Escapes) {
  EXPECT_EQ(debug_quoted("C:\\a \"b\"\n\t\r\x01\x7f\xC3\xA9\xE2\x80\x8B"),
            R"("C:\\a \"b\"\n\t\r\u{1}\u{7f}é\u{200b}")");
  EXPECT_EQ(debug_optional_quoted(std::nullopt), "None");
  EXPECT_EQ(debug_optional_quoted("/x"), "Some(\"/x\")");
}

// The system name keeps at most 15 bytes and backs off to a character boundary.
// current_thread_name still returns the full name given to spawn_thread.
TEST(ThreadName, KeepsFullNameAndCutsTheSystemOneAtACharacter) {
  EXPECT_EQ(os_thread_name("velto-rtc"), "velto-rtc");
  EXPECT_EQ(os_thread_name("velto-very-long-name"), "velto-very-long");
  EXPECT_EQ(os_thread_name("velto-abcdefgh\xC3\xA9"), "velto-abcdefgh");  // é would straddle byte 15
  std::string seen;
  auto t = spawn_thread("velto-very-long-name", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "velto-very-long-name");
}

TEST(DebugQuoted, EscapesWhatDoesNotPrint) {
  const struct {
    const char* text;
    const char* debug;
  } cases[] = {
      {"plain 'text' ~", "\"plain 'text' ~\""},
      {"\"\\\t\r\n", R"("\"\\\t\r\n")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                                // next line, a control character
      {"\xc2\xa0|\xe3\x80\x80", R"("\u{a0}|\u{3000}")"},          // separators other than the space
      {"e\xcc\x81", R"("e\u{301}")"},                             // combining acute accent
      {"\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},  // variation selector
      {"a\xe2\x80\x8d"
       "b",
       R"("a\u{200d}b")"},                                                   // zero width joiner
      {"\xee\x80\x80\xef\xbf\xbf\xcd\xb8", R"("\u{e000}\u{ffff}\u{378}")"},  // private use, unassigned
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // ill-formed bytes show as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.debug) << c.text;
  EXPECT_EQ(debug_quoted(std::string_view("\0", 1)), R"("\0")");
}

// clipped keeps text within max_bytes as it is. Longer text is cut to at most max_bytes, backing
// off to the start of a character, then gets an ellipsis and the full byte size. With a limit of 7
// the second euro sign would end at byte 8, so only the five letters stay. clip gives the same
// text through fmt.
TEST(Clip, KeepsShortTextAndCutsLongTextAtACharacterWithItsSize) {
  const std::string euros = std::string(5, 'a') + "\xE2\x82\xAC\xE2\x82\xAC";  // 11 bytes, two 3-byte characters
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\u2026 (5 bytes)"},
      {euros, 11, euros},
      {euros, 8, "aaaaa\xE2\x82\xAC\u2026 (11 bytes)"},  // a cut at a character boundary
      {euros, 7, "aaaaa\u2026 (11 bytes)"},              // never inside one
      {euros, 6, "aaaaa\u2026 (11 bytes)"},
      {std::string(3000, 'x'), kOutsideTextBytes, std::string(kOutsideTextBytes, 'x') + "\u2026 (3000 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipped(c.text, c.max_bytes), c.shown) << c.text.size() << " " << c.max_bytes;
    EXPECT_EQ(fmt::format("<{}>", clip(c.text, c.max_bytes)), "<" + c.shown + ">");
  }
}

}  // namespace
}  // namespace velto::base
