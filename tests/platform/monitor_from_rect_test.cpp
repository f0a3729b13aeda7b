// MonitorFromRect's choice among monitors, and the UTF-16 text of the wide calls.

#include <gtest/gtest.h>

#include "platform/monitors.hpp"
#include "platform/utf16.hpp"

namespace velto::platform {
namespace {

// The monitor with the largest overlap wins, and a tie goes to the earlier one in the list.
// Covering none, the fallback gives null, the monitor flagged primary, or the nearest one. The
// "empty" case has no area yet lies inside monitor 2. The "far away" case puts coordinates at the
// int32 minimum.
TEST(MonitorFromRectTest, LargestPartThenTheFallback) {
  // Left, primary in the middle, right; a gap of 100 after the right one.
  const std::vector<MonitorArea> monitors{{MonitorHandle{1}, Rect{-1920, 0, 0, 1080}},
                                          {MonitorHandle{2}, Rect{0, 0, 1920, 1080}, true},
                                          {MonitorHandle{3}, Rect{1920, 0, 3840, 1080}}};
  struct Case {
    const char* name;
    Rect area;
    MonitorDefault fallback;
    // `std::nullopt` means no monitor is returned.
    std::optional<std::uint64_t> monitor;
  } cases[] = {
      {"inside one", {100, 100, 200, 200}, MonitorDefault::ToNull, 2},
      {"more on the left one", {-300, 0, 200, 100}, MonitorDefault::ToNull, 1},
      {"equal parts: the first", {-100, 0, 100, 100}, MonitorDefault::ToNull, 1},
      {"on none, to null", {5000, 0, 5100, 100}, MonitorDefault::ToNull, std::nullopt},
      {"on none, to primary", {5000, 0, 5100, 100}, MonitorDefault::ToPrimary, 2},
      {"on none, to nearest", {5000, 0, 5100, 100}, MonitorDefault::ToNearest, 3},
      {"below the left one", {-1800, 2000, -1700, 2100}, MonitorDefault::ToNearest, 1},
      {"empty, on a monitor", {100, 100, 100, 100}, MonitorDefault::ToNearest, 2},
      {"far away", {-2147483647 - 1, -2147483647 - 1, -2147483647, -2147483647}, MonitorDefault::ToNearest, 1},
  };
  for (const auto& c : cases) {
    const auto got = monitor_from_rect(c.area, monitors, c.fallback);
    // Compares the handle value, or `std::nullopt` when no monitor was returned.
    EXPECT_EQ(got ? std::optional(got->value) : std::nullopt, c.monitor) << c.name;
  }
  // With no monitors at all, even `ToNearest` has nothing to return.
  EXPECT_EQ(monitor_from_rect(Rect{0, 0, 10, 10}, {}, MonitorDefault::ToNearest), std::nullopt);
}

// The ASCII, é and emoji text checks round trips both ways, the emoji needing a surrogate pair in
// UTF-16.
TEST(Utf16Test, BothWaysWithReplacements) {
  EXPECT_EQ(to_utf16("Tela \u00e9 \U0001F600"), u"Tela \u00e9 \U0001F600");
  EXPECT_EQ(from_utf16(u"Tela \u00e9 \U0001F600"), "Tela \u00e9 \U0001F600");
  // Ill-formed UTF-8 and lone surrogates become U+FFFD.
  EXPECT_EQ(to_utf16("a\xFF"
                     "b"),
            u"a\uFFFDb");
  // `0xD83D` is a high surrogate left without its low half, and `0xDE00` is a low surrogate with
  // no high half before it. Each one becomes a single U+FFFD.
  const std::u16string lone_high{u'x', char16_t{0xD83D}};
  const std::u16string lone_low{char16_t{0xDE00}, u'y'};
  EXPECT_EQ(from_utf16(lone_high), "x\uFFFD");
  EXPECT_EQ(from_utf16(lone_low), "\uFFFDy");
}

}  // namespace
}  // namespace velto::platform
