#include "base/random.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velto::base {
namespace {

// Texts of every length from the alphabet only, long ones beyond one draw
// from the system, and no character favoured when the alphabet does not
// divide 256: with 129 characters a byte taken modulo 129 would make each of
// the first 127 twice as likely as the last two.
TEST(RandomText, DrawsEveryCharacterOfTheAlphabetAlike) {
  for (const std::size_t length : {0u, 1u, 24u, 200u}) {
    const auto text = random_text("ab+/", length);
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.find_first_not_of("ab+/"), std::string::npos) << text;
  }
  EXPECT_EQ(random_text("z", 5), "zzzzz");
  std::string alphabet;
  for (int c = 1; c <= 129; ++c) alphabet += static_cast<char>(c);
  std::map<char, int> seen;
  for (const char c : random_text(alphabet, 129 * 400)) ++seen[c];
  ASSERT_EQ(seen.size(), 129u);
  // 400 each, about 20 either way; a favoured one would have about 400 and
  // the last two about 200.
  for (const auto& [c, n] : seen) EXPECT_NEAR(n, 400, 150) << static_cast<int>(c);
}

}  // namespace
}  // namespace velto::base
