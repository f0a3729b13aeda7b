#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/thread.hpp"

namespace velto {
namespace {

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
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(DebugQuoted, Escapes) {
  EXPECT_EQ(debug_quoted("C:\\a \"b\"\n\t\r\x01\x7f\xC3\xA9\xE2\x80\x8B"),
            R"("C:\\a \"b\"\n\t\r\u{1}\u{7f}é\u{200b}")");
  EXPECT_EQ(debug_optional_quoted(std::nullopt), "None");
  EXPECT_EQ(debug_optional_quoted("/x"), "Some(\"/x\")");
}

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

}  // namespace
}  // namespace velto
