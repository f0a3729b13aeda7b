// The view's screen services as the program has them, on a private X
// display: the picker's targets, the primary monitor's label and the
// preview's thumbnail come from the capture side.

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/ui/mod.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/xvfb.hpp"

// Xlib's macros last.
#include "tests/support/x_painter.hpp"

namespace velto::ui {
namespace {

using media::CaptureTarget;

// DISPLAY points at the private Xvfb server before system_services is called, so the services read
// this display.
TEST(SystemServices, ScreenTargetsAndThumbnailsFromTheDisplay) {
  const test::Xvfb xvfb("1280x720x24");
  const test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::XPainter painter(xvfb.display());
  painter.fill(0, 0, 1280, 720, 0x3060C0);
  // The window is given the parent process's id rather than this test's own, and the editor window
  // is then expected among the picker's targets, after the monitor.
  const auto other = static_cast<std::uint32_t>(::getppid());
  const Window editor = painter.window(100, 100, 300, 200, 0xFFFFFF, {"Editor de texto", other});

  const HostServices services = system_services();
  // All three callbacks must be set before they are called below, so a missing one stops the test
  // here.
  ASSERT_TRUE(services.list_capture_targets && services.primary_monitor_label && services.capture_thumbnail);
  EXPECT_EQ(services.list_capture_targets(),
            (std::vector<media::CaptureTargetInfo>{
                {CaptureTarget::Monitor{0}, "Principal"},
                {CaptureTarget::Window{{static_cast<std::uint64_t>(editor)}}, "Editor de texto"}}));
  EXPECT_EQ(services.primary_monitor_label(), (media::CaptureTargetInfo{CaptureTarget::Monitor{0}, "Principal"}));

  // A JPEG stream begins with the bytes 0xFF 0xD8, so checking them shows the thumbnail is JPEG
  // without decoding it.
  const auto jpeg = services.capture_thumbnail(CaptureTarget::Monitor{0});
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 2u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
}

TEST(SystemServices, WithoutADisplayThePickerStillHasThePrimaryMonitor) {
  // No X server is expected at display :65000. The target list comes back empty and no thumbnail
  // is made, yet the primary monitor label is still offered.
  const test::ScopedEnv display("DISPLAY", ":65000");
  const HostServices services = system_services();
  EXPECT_TRUE(services.list_capture_targets().empty());
  EXPECT_EQ(services.primary_monitor_label(), (media::CaptureTargetInfo{CaptureTarget::Monitor{0}, "Principal"}));
  EXPECT_FALSE(services.capture_thumbnail(CaptureTarget::Monitor{0}));
}

}  // namespace
}  // namespace velto::ui
