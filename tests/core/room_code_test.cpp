#include <gtest/gtest.h>

#include "core/id.hpp"

namespace velto::core {
namespace {

TEST(RoomCode, RandomCodesParseBackToThemselves) {
  for (int i = 0; i < 200; ++i) {
    const auto code = RoomCode::random();
    for (char c : code.as_str()) EXPECT_NE(RoomCode::kAlphabet.find(c), std::string_view::npos);
    EXPECT_EQ(RoomCode::parse(code.as_str()), code);
  }
}

TEST(RoomCode, DebugForm) { EXPECT_EQ(RoomCode::parse("abc-123")->debug(), "RoomCode(\"ABC123\")"); }

}  // namespace
}  // namespace velto::core
