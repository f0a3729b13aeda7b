// The fallback grabber on a real X server: Xvfb started by the test, a
// picture drawn on it with Xlib, then grabbed through the X11 back end, with
// shared memory and without.

#include <gtest/gtest.h>

#include "media/gdi_capturer.hpp"
#include "platform/linux/x11.hpp"
#include "tests/support/xvfb.hpp"

// Last: it brings Xlib's macros.
#include "tests/support/x_painter.hpp"

namespace velto::media {
namespace {

using platform::Rect;
namespace lx = platform::linux_backend;

constexpr std::uint32_t red = 0xFF0000;
constexpr std::uint32_t green = 0x00FF00;
constexpr std::uint32_t blue = 0x0000FF;
constexpr std::uint32_t yellow = 0xFFFF00;

std::uint32_t px(std::span<const std::uint8_t> view, std::int32_t width, std::int32_t x, std::int32_t y) {
  const auto* p = view.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

bool all_pixels(std::span<const std::uint8_t> view, std::uint32_t color) {
  for (std::size_t i = 0; i < view.size(); i += 4) {
    if ((std::uint32_t{view[i]} | std::uint32_t{view[i + 1]} << 8 | std::uint32_t{view[i + 2]} << 16) != color) {
      return false;
    }
  }
  return true;
}

class X11GdiTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<test::Xvfb>("1920x1080x24");
    painter = std::make_unique<test::XPainter>(xvfb->display());
    auto opened = lx::open_x11_display(lx::X11Options{xvfb->display(), GetParam()});
    ASSERT_TRUE(opened) << opened.error();
    display = *opened;
    gdi = lx::make_x11_gdi(display);
    monitors = lx::make_x11_monitors(display);
  }

  std::unique_ptr<test::Xvfb> xvfb;
  std::unique_ptr<test::XPainter> painter;
  std::shared_ptr<lx::X11Display> display;
  std::shared_ptr<platform::Gdi> gdi;
  std::shared_ptr<platform::Monitors> monitors;
};

TEST_P(X11GdiTest, GrabsTheMonitor) {
  painter->fill(0, 0, 1920, 1080, blue);
  painter->fill(100, 200, 300, 150, red);
  painter->fill(1900, 1070, 20, 10, green);  // the bottom right corner
  std::vector<Rect> rects;
  monitors->enum_display_monitors([&](platform::MonitorHandle m) { return push_monitor_rect(*monitors, m, rects); });
  ASSERT_EQ(rects, (std::vector<Rect>{{0, 0, 1920, 1080}}));

  auto full = GdiCapturer::create(gdi, monitors, 1920, 1080);
  ASSERT_TRUE(full) << full.error().message();
  const auto view = full->grab(CaptureTarget::Monitor{0});
  ASSERT_TRUE(view);
  ASSERT_EQ(view->size(), 1920U * 1080U * 4U);
  EXPECT_EQ(px(*view, 1920, 0, 0), blue);
  EXPECT_EQ(px(*view, 1920, 100, 200), red);
  EXPECT_EQ(px(*view, 1920, 399, 349), red);
  EXPECT_EQ(px(*view, 1920, 400, 349), blue);
  EXPECT_EQ(px(*view, 1920, 99, 200), blue);
  EXPECT_EQ(px(*view, 1920, 1919, 1079), green);
  EXPECT_EQ(lx::x11_uses_shm(*display), GetParam());

  // The same picture at half the size is stretched by the server's pixels.
  painter->fill(100, 200, 300, 150, yellow);
  auto half = GdiCapturer::create(gdi, monitors, 960, 540);
  ASSERT_TRUE(half);
  const auto small = half->grab(CaptureTarget::Monitor{0});
  ASSERT_TRUE(small);
  EXPECT_EQ(px(*small, 960, 50, 100), yellow);
  EXPECT_EQ(px(*small, 960, 199, 174), yellow);
  EXPECT_EQ(px(*small, 960, 201, 100), blue);
  EXPECT_EQ(px(*small, 960, 959, 539), green);
  // A second grab reads the new picture into the same memory.
  painter->fill(0, 0, 1920, 1080, green);
  const auto again = half->grab(CaptureTarget::Monitor{0});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), small->data());
  EXPECT_TRUE(all_pixels(*again, green));

  // A monitor that does not exist gives none.
  EXPECT_FALSE(full->grab(CaptureTarget::Monitor{1}));
}

TEST_P(X11GdiTest, GrabsAWindow) {
  painter->fill(0, 0, 1920, 1080, blue);
  const Window win = painter->window(300, 400, 200, 100, red);
  const platform::WindowHandle handle{win};
  ASSERT_EQ(gdi->get_window_rect(handle), (Rect{300, 400, 500, 500}));

  auto same = GdiCapturer::create(gdi, monitors, 200, 100);
  ASSERT_TRUE(same);
  const auto view = same->grab(CaptureTarget::Window{handle});
  ASSERT_TRUE(view);
  EXPECT_TRUE(all_pixels(*view, red));

  auto smaller = GdiCapturer::create(gdi, monitors, 100, 50);
  ASSERT_TRUE(smaller);
  const auto stretched = smaller->grab(CaptureTarget::Window{handle});
  ASSERT_TRUE(stretched);
  EXPECT_TRUE(all_pixels(*stretched, red));

  // A window the server does not know: none, and the X error does not end the process.
  EXPECT_FALSE(same->grab(CaptureTarget::Window{platform::WindowHandle{0x7FFFFF0}}));
  EXPECT_EQ(gdi->get_window_rect(platform::WindowHandle{0x7FFFFF0}).error().code, 0x80070578U);
}

TEST_P(X11GdiTest, EdgesOfTheScreenAndUnshownWindows) {
  painter->fill(0, 0, 1920, 1080, red);
  auto screen = gdi->get_dc(std::nullopt);
  ASSERT_TRUE(screen);
  auto memory = gdi->create_compatible_dc(*screen);
  ASSERT_TRUE(memory);
  platform::BitmapInfoHeader header;
  header.width = 64;
  header.height = -32;
  header.bit_count = 32;
  auto dib = gdi->create_dib_section(*memory, header, platform::DibUsage::RgbColors);
  ASSERT_TRUE(dib);
  auto previous = gdi->select_object(*memory, dib->bitmap);
  ASSERT_TRUE(previous);
  const std::span<const std::uint8_t> pixels(dib->bits, 64 * 32 * 4);

  // Half off the right and bottom edges: what lies outside reads as black.
  ASSERT_TRUE(gdi->bit_blt(*memory, 0, 0, 64, 32, *screen, 1888, 1064, platform::RasterOp::SrcCopy));
  EXPECT_EQ(px(pixels, 64, 31, 15), red);
  EXPECT_EQ(px(pixels, 64, 32, 15), 0U);
  EXPECT_EQ(px(pixels, 64, 31, 16), 0U);
  // Entirely off the screen: black, not an error.
  ASSERT_TRUE(gdi->stretch_blt(*memory, 0, 0, 64, 32, *screen, -500, -500, 10, 10, platform::RasterOp::SrcCopy));
  EXPECT_TRUE(all_pixels(pixels, 0));

  // A window that is not shown cannot be read: errors, not a crash.
  const Window hidden = painter->window(10, 10, 50, 50, green, {.mapped = false});
  auto print = gdi->print_window(platform::WindowHandle{hidden}, *memory, platform::pw_renderfullcontent);
  ASSERT_FALSE(print);
  EXPECT_EQ(print.error().message(), "window is not viewable (0x80004005)");
  auto window_dc = gdi->get_dc(platform::WindowHandle{hidden});
  ASSERT_TRUE(window_dc);
  EXPECT_FALSE(gdi->bit_blt(*memory, 0, 0, 50, 50, *window_dc, 0, 0, platform::RasterOp::SrcCopy));
  EXPECT_TRUE(gdi->release_dc(platform::WindowHandle{hidden}, *window_dc));

  // A shown window draws itself.
  const Window shown = painter->window(700, 10, 50, 20, yellow);
  ASSERT_TRUE(gdi->print_window(platform::WindowHandle{shown}, *memory, platform::pw_renderfullcontent));
  EXPECT_EQ(px(pixels, 64, 49, 19), yellow);

  // A selected bitmap cannot be deleted; once deselected it can.
  EXPECT_FALSE(gdi->delete_object(dib->bitmap));
  ASSERT_TRUE(gdi->select_object(*memory, *previous));
  EXPECT_TRUE(gdi->delete_object(dib->bitmap));
  EXPECT_TRUE(gdi->delete_dc(*memory));
  EXPECT_TRUE(gdi->release_dc(std::nullopt, *screen));
}

INSTANTIATE_TEST_SUITE_P(Transfers, X11GdiTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "GetImage"; });

TEST(X11DisplayTest, MissingDisplayIsAnError) {
  auto opened = lx::open_x11_display(lx::X11Options{":987654", true});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "x11: cannot open display :987654");
}

}  // namespace
}  // namespace velto::media
