// The fallback grabber against the scripted desktop: the calls it makes, in
// order, their failures, and the pixels it hands out.

#include "media/gdi_capturer.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_desktop.hpp"

namespace velto::media {
namespace {

using platform::Rect;
using platform::WinError;
using platform::fake::FakeDesktop;

// Colors are written as 0xRRGGBB; px and all_pixels rebuild that form from the first three bytes
// of each 4-byte pixel, taken as blue, green, red, and ignore the fourth byte.
constexpr std::uint32_t red = 0xFF0000;
constexpr std::uint32_t green = 0x00FF00;
constexpr std::uint32_t blue = 0x0000FF;
constexpr std::uint32_t white = 0xFFFFFF;

// The expected error messages below are built as "<call>: <message> (0x<code>)" from this value.
const WinError denied{0x80070005, "Access is denied."};

// The offset is counted in size_t before the multiply; for example width 64, x 4, y 5 gives (5 *
// 64 + 4) * 4 = 1296. x must lie below width and y inside the view's rows.
std::uint32_t px(std::span<const std::uint8_t> view, std::int32_t width, std::int32_t x, std::int32_t y) {
  const auto* p = view.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// Steps one 4-byte pixel at a time; an empty view has no pixel to differ and gives true.
bool all_pixels(std::span<const std::uint8_t> view, std::uint32_t color) {
  for (std::size_t i = 0; i < view.size(); i += 4) {
    if ((std::uint32_t{view[i]} | std::uint32_t{view[i + 1]} << 8 | std::uint32_t{view[i + 2]} << 16) != color) {
      return false;
    }
  }
  return true;
}

// Rects read as left, top, right, bottom. The desktop spans x -64..64 and y 0..48, so the band
// below y 32 lies on no monitor.
class GdiCapturerTest : public ::testing::Test {
 protected:
  GdiCapturerTest() {
    // Two monitors side by side, the second one left of the primary.
    desktop->add_monitor(Rect{0, 0, 64, 32}, true);
    // The primary, added first, is monitor index 0 and this left one is index 1, as the BitBlt
    // sources in MonitorOfTheEncodeSizeIsCopied show.
    desktop->add_monitor(Rect{-64, 0, 0, 32});
    desktop->fill(Rect{0, 0, 64, 32}, red);
    desktop->fill(Rect{-64, 0, 0, 32}, blue);
  }
  // The one fake serves as both the GDI and the monitor service. The recorded calls are cleared so
  // that a test sees only what its grabs do.
  GdiCapturer make(std::uint32_t w, std::uint32_t h) {
    auto c = GdiCapturer::create(desktop, desktop, w, h);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    desktop->script().clear_calls();
    return std::move(*c);
  }

  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(Rect{-64, 0, 64, 48}, 0);
};

// Handles are numbered by the fake: hdc 1 is the screen DC, hdc 3 the memory DC, obj 4 the DIB and
// obj 2 the object the memory DC held before.
TEST_F(GdiCapturerTest, BuildsAndReleasesInOrder) {
  {
    auto c = GdiCapturer::create(desktop, desktop, 64, 32);
    ASSERT_TRUE(c);
    // The header is 40 bytes; the height is -32 so rows run top-down, the order px indexes them
    // in.
    EXPECT_EQ(
        desktop->script().calls(),
        (std::vector<std::string>{"GetDC(NULL)", "CreateCompatibleDC(hdc 1)", "SetStretchBltMode(hdc 3, COLORONCOLOR)",
                                  "CreateDIBSection(hdc 3, 40 64x-32 planes=1 bpp=32 compression=0, DIB_RGB_COLORS)",
                                  "SelectObject(hdc 3, obj 4)"}));
    EXPECT_EQ(desktop->stretch_mode(platform::Hdc{3}), platform::StretchMode::ColorOnColor);
    desktop->script().clear_calls();
    // Moving the capturer hands over the objects; only one release follows.
    GdiCapturer moved = std::move(*c);
    EXPECT_TRUE(moved.grab(CaptureTarget::Monitor{0}));
    // Clearing here leaves only the calls made when `moved` is destroyed; the moved-from capturer
    // adds none.
    desktop->script().clear_calls();
  }
  // Tear-down runs set-up backwards: obj 2 is put back before the DIB is deleted, then the memory
  // DC is deleted and the screen DC released.
  EXPECT_EQ(desktop->script().calls(), (std::vector<std::string>{"SelectObject(hdc 3, obj 2)", "DeleteObject(obj 4)",
                                                                 "DeleteDC(hdc 3)", "ReleaseDC(NULL, hdc 1)"}));
  EXPECT_EQ(desktop->live_objects(), 0U);
}

// Each later step of create adds one object to free: a failed CreateCompatibleDC leaves one
// release, and a failed SelectObject leaves three (DeleteObject, DeleteDC, ReleaseDC).
TEST_F(GdiCapturerTest, FailedSetUpFreesWhatWasMade) {
  struct Case {
    const char* call;
    std::string error;
    std::size_t calls_after;  // clean-up calls made after the failure
  } cases[] = {
      {"GetDC", "GetDC: Access is denied. (0x80070005)", 0},
      {"CreateCompatibleDC", "CreateCompatibleDC: Access is denied. (0x80070005)", 1},
      {"CreateDIBSection", "CreateDIBSection: Access is denied. (0x80070005)", 2},
      {"SelectObject", "SelectObject: Access is denied. (0x80070005)", 3},
  };
  for (const auto& c : cases) {
    // A fresh desktop per case keeps one case's scripted failure and call log out of the next.
    auto desk = std::make_shared<FakeDesktop>();
    desk->script().fail(c.call, denied);
    auto made = GdiCapturer::create(desk, desk, 64, 32);
    ASSERT_FALSE(made) << c.call;
    EXPECT_EQ(made.error().message(), c.error);
    EXPECT_EQ(desk->live_objects(), 0U) << c.call;
    const auto calls = desk->script().calls();
    std::size_t failed_at = 0;
    while (!calls[failed_at].starts_with(c.call)) ++failed_at;
    EXPECT_EQ(calls.size() - failed_at - 1, c.calls_after) << c.call;
  }

  auto no_memory = std::make_shared<FakeDesktop>();
  // A DIB that comes back without pixel memory counts as a failure too, with its own message and
  // no code, and is still freed.
  no_memory->set_dib_without_memory(true);
  auto made = GdiCapturer::create(no_memory, no_memory, 64, 32);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "CreateDIBSection: no pixel memory");
  EXPECT_EQ(no_memory->live_objects(), 0U);
}

TEST_F(GdiCapturerTest, EmptyOrHugeSizesFailBeforeAnyCall) {
  // Zero in either dimension is refused as empty.
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 1080}, {1920, 0}, {0, 0}}) {
    auto made = GdiCapturer::create(desktop, desktop, w, h);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), fmt::format("gdi capture size {}x{} is empty", w, h));
  }
  // 0x80000000 prints as 2147483648, one more than the largest int32, and is refused as too large.
  auto huge = GdiCapturer::create(desktop, desktop, 0x80000000U, 2);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "gdi capture size 2147483648x2 is too large");
  // None of these refusals reached the desktop.
  EXPECT_TRUE(desktop->script().calls().empty());
  // A size the system cannot back with memory fails in CreateDIBSection.
  auto too_big = GdiCapturer::create(desktop, desktop, 100000, 100000);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "CreateDIBSection: Not enough memory resources are available to process this command. (0x80070008)");
}

// The encode size equals the monitor size, so a plain BitBlt from the monitor's top-left is used.
TEST_F(GdiCapturerTest, MonitorOfTheEncodeSizeIsCopied) {
  auto c = make(64, 32);
  // Desktop x -60 lies 4 pixels right of monitor 1's left edge at -64, so the white pixel lands at
  // view (4, 5).
  desktop->fill(Rect{-60, 5, -59, 6}, white);
  auto view = c.grab(CaptureTarget::Monitor{1});
  ASSERT_TRUE(view);
  ASSERT_EQ(view->size(), 64U * 32U * 4U);
  EXPECT_EQ(px(*view, 64, 4, 5), white);
  EXPECT_EQ(px(*view, 64, 0, 0), blue);
  EXPECT_EQ(px(*view, 64, 63, 31), blue);
  view = c.grab(CaptureTarget::Monitor{0});
  ASSERT_TRUE(view);
  EXPECT_TRUE(all_pixels(*view, red));
  EXPECT_EQ(desktop->script().calls_named("BitBlt"),
            (std::vector<std::string>{"BitBlt(hdc 3, 0, 0, 64, 32, hdc 1, -64, 0, SRCCOPY)",
                                      "BitBlt(hdc 3, 0, 0, 64, 32, hdc 1, 0, 0, SRCCOPY)"}));
  // The rectangle is looked up once per index: a grab of the same index uses the cache.
  c.grab(CaptureTarget::Monitor{0});
  // Two lookups, for index 1 and then index 0; the third grab, of index 0 again, uses the cache.
  EXPECT_EQ(desktop->script().count("EnumDisplayMonitors"), 2U);
}

TEST_F(GdiCapturerTest, MonitorOfAnotherSizeIsStretched) {
  auto c = make(32, 16);
  // Halving 64x32 to 32x16 maps desktop x 32..64, y 0..16 to view x 16..32, y 0..8, so (31, 7) is
  // green and (31, 8) red.
  desktop->fill(Rect{32, 0, 64, 16}, green);  // the top right quarter
  const auto view = c.grab(CaptureTarget::Monitor{0});
  ASSERT_TRUE(view);
  EXPECT_EQ(desktop->script().calls_named("StretchBlt"),
            (std::vector<std::string>{"StretchBlt(hdc 3, 0, 0, 32, 16, hdc 1, 0, 0, 64, 32, SRCCOPY)"}));
  EXPECT_EQ(px(*view, 32, 0, 0), red);
  EXPECT_EQ(px(*view, 32, 16, 0), green);
  EXPECT_EQ(px(*view, 32, 31, 7), green);
  EXPECT_EQ(px(*view, 32, 31, 8), red);
}

TEST_F(GdiCapturerTest, MissingMonitorGivesNoneAndLeavesTheCache) {
  auto c = make(64, 32);
  ASSERT_TRUE(c.grab(CaptureTarget::Monitor{0}));
  // Only two monitors exist, so index 2 has no rectangle.
  EXPECT_FALSE(c.grab(CaptureTarget::Monitor{2}));
  // The cached monitor 0 still works; a valid index after a miss is found.
  ASSERT_TRUE(c.grab(CaptureTarget::Monitor{1}));
  EXPECT_TRUE(all_pixels(*c.grab(CaptureTarget::Monitor{1}), blue));

  // A monitor whose information cannot be read is left out: the next one takes its index.
  auto fresh = make(64, 32);
  // A scripted failure hits only the next matching call (see the BitBlt pair below), here the
  // primary's, so index 0 resolves to the blue left monitor.
  desktop->script().fail("GetMonitorInfoW", denied);
  const auto view = fresh.grab(CaptureTarget::Monitor{0});
  ASSERT_TRUE(view);
  EXPECT_TRUE(all_pixels(*view, blue));
  // A failed copy gives none.
  auto failing = make(64, 32);
  desktop->script().fail("BitBlt", denied);
  EXPECT_FALSE(failing.grab(CaptureTarget::Monitor{0}));
  EXPECT_TRUE(failing.grab(CaptureTarget::Monitor{0}));
}

TEST_F(GdiCapturerTest, WindowIsTakenFromTheScreenAtItsPlace) {
  // The window reports green when it draws itself, while the screen under it is filled white, so
  // the colour shows which path made the picture.
  const auto window = desktop->add_window(Rect{8, 4, 24, 12}, green);
  desktop->fill(Rect{8, 4, 24, 12}, white);  // what the screen shows there
  auto c = make(16, 8);
  const CaptureTarget target = CaptureTarget::Window{window};
  auto view = c.grab(target);
  ASSERT_TRUE(view);
  EXPECT_TRUE(all_pixels(*view, white));
  // A window grab asks for the rectangle on every grab and copies from the screen DC at its
  // top-left; no monitor lookup is made.
  EXPECT_EQ(desktop->script().calls(), (std::vector<std::string>{"GetWindowRect(hwnd 0x10010)",
                                                                 "BitBlt(hdc 3, 0, 0, 16, 8, hdc 1, 8, 4, SRCCOPY)"}));

  // When the screen copy fails the window draws itself.
  desktop->script().clear_calls();
  desktop->script().fail("BitBlt", denied);
  view = c.grab(target);
  ASSERT_TRUE(view);
  EXPECT_TRUE(all_pixels(*view, green));
  // The fallback draws the window straight into the memory DC with flag 2.
  EXPECT_EQ(desktop->script().calls_named("PrintWindow"),
            (std::vector<std::string>{"PrintWindow(hwnd 0x10010, hdc 3, 2)"}));

  // Both failing gives none.
  desktop->script().fail("BitBlt", denied);
  desktop->script().fail("PrintWindow", denied);
  EXPECT_FALSE(c.grab(target));

  // One pixel larger: stretched, and a failed stretch does not fall back.
  desktop->move_window(window, Rect{8, 4, 25, 12});
  desktop->script().clear_calls();
  ASSERT_TRUE(c.grab(target));
  EXPECT_EQ(desktop->script().calls_named("StretchBlt"),
            (std::vector<std::string>{"StretchBlt(hdc 3, 0, 0, 16, 8, hdc 1, 8, 4, 17, 8, SRCCOPY)"}));
  desktop->script().fail("StretchBlt", denied);
  EXPECT_FALSE(c.grab(target));
  EXPECT_EQ(desktop->script().count("PrintWindow"), 2U);

  // A closed window gives none.
  desktop->close_window(window);
  EXPECT_FALSE(c.grab(target));
}

// The window is 1x8; the copy still takes 2x8 from its top-left, so it matches the encode size and
// a BitBlt, not a StretchBlt, is used.
TEST_F(GdiCapturerTest, NarrowWindowIsTakenAsTwoPixelsWide) {
  const auto window = desktop->add_window(Rect{10, 2, 11, 10}, green);
  auto c = make(2, 8);
  ASSERT_TRUE(c.grab(CaptureTarget::Window{window}));
  EXPECT_EQ(desktop->script().calls_named("BitBlt"),
            (std::vector<std::string>{"BitBlt(hdc 3, 0, 0, 2, 8, hdc 1, 10, 2, SRCCOPY)"}));
}

// The GDI grabber has no test pattern: it gives none without touching the desktop.
TEST_F(GdiCapturerTest, TestPatternGivesNone) {
  auto c = make(64, 32);
  EXPECT_FALSE(c.grab(CaptureTarget::TestPattern{}));
  EXPECT_TRUE(desktop->script().calls().empty());
}

}  // namespace
}  // namespace velto::media
