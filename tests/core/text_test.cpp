#include <gtest/gtest.h>

#include "core/text.hpp"

namespace velto {
namespace {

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

}  // namespace
}  // namespace velto
