// The screen services of the linux back end on a real X server: an Xvfb
// started by the test with two RandR monitors side by side, windows of a
// small client of the test that paint known colours, the target list, the
// duplication of each monitor and of a window, damage-driven frames, a
// RandR change taken as access lost, a thumbnail decoded back, and a server
// that goes away.

#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/convert.hpp"
#include "media/display.hpp"
#include "media/preview.hpp"
#include "media/targets.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/xvfb.hpp"

// Last: it brings Xlib's macros.
#include "tests/support/x_painter.hpp"

namespace velto::media {
namespace {

constexpr std::uint32_t red = 0xFF0000;
constexpr std::uint32_t green = 0x00FF00;
constexpr std::uint32_t blue = 0x0000FF;
constexpr std::uint32_t white = 0xFFFFFF;
constexpr std::uint32_t grey = 0x808080;

using Buf = std::vector<std::uint8_t>;

Buf solid_nv12(std::uint32_t w, std::uint32_t h, std::uint32_t color) {
  Buf bgra(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = static_cast<std::uint8_t>(color);
    bgra[i + 1] = static_cast<std::uint8_t>(color >> 8);
    bgra[i + 2] = static_cast<std::uint8_t>(color >> 16);
  }
  Buf out(*nv12_size(w, h));
  bgra_to_nv12(bgra, w, h, out);
  return out;
}

void run(const std::string& display, std::vector<std::string> argv) {
  test::ChildProcess child(std::move(argv), test::ChildOptions{{"DISPLAY=" + display}});
  const auto status = child.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

class DisplayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<test::Xvfb>("2560x720x24");
    // Two monitors of 1280 × 720 side by side, the left one primary.
    run(xvfb->display(), {"xrandr", "--setmonitor", "*left", "1280/339x720/190+0+0", "screen"});
    run(xvfb->display(), {"xrandr", "--setmonitor", "right", "1280/339x720/190+1280+0", "none"});
    painter = std::make_unique<test::XPainter>(xvfb->display());
    painter->fill(0, 0, 1280, 720, red);
    painter->fill(1280, 0, 1280, 720, blue);
    auto opened = open_linux_display_services(xvfb->display());
    ASSERT_TRUE(opened) << opened.error();
    services = *opened;
  }

  std::unique_ptr<D3d11DxgiCapturer> capturer(const CaptureTarget& target, std::uint32_t w = 1280,
                                              std::uint32_t h = 720) {
    auto s = D3d11DxgiCapturer::create(services, target, w, h, 60);
    EXPECT_EQ(s.mode, "dupl");
    return std::move(s.capturer);
  }
  Buf read(D3d11DxgiCapturer& c) {
    const auto [w, h] = c.output_size();
    Buf out(*nv12_size(w, h));
    auto r = c.read_nv12(out);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return out;
  }

  std::unique_ptr<test::Xvfb> xvfb;
  std::unique_ptr<test::XPainter> painter;
  DisplayServices services;
  test::LogCapture logs{"velto_media=debug"};
};

TEST_F(DisplayX11Test, TargetsAreTheMonitorsAndTheOrdinaryWindows) {
  const std::uint32_t other = static_cast<std::uint32_t>(::getppid());
  const Window editor = painter->window(10, 10, 300, 200, white, {"Editor de texto", other});
  const Window long_title =
      painter->window(20, 20, 300, 200, white, {"Relatório trimestral de vendas — versão final.ods", other});
  painter->window(30, 30, 100, 100, white, {"Paleta", other, true, true});
  painter->window(40, 40, 100, 100, white, {"Menu", other, true, false, true});
  painter->window(50, 50, 100, 100, white, {"Fechada", other, false});
  painter->window(60, 60, 100, 100, white,
                  {"Desta janela", std::nullopt});  // no _NET_WM_PID: X-Resource names this process
  painter->window(70, 70, 100, 100, white, {"", other});

  // Without a window manager: the root's children, topmost first.
  auto targets = list_capture_targets(services);
  EXPECT_EQ(targets, (std::vector<CaptureTargetInfo>{
                         {CaptureTarget::Monitor{0}, "Principal"},
                         {CaptureTarget::Monitor{1}, "Tela 2"},
                         {CaptureTarget::Window{platform::WindowHandle{long_title}}, "Relatório trimestral de vend…"},
                         {CaptureTarget::Window{platform::WindowHandle{editor}}, "Editor de texto"},
                     }));
  EXPECT_EQ(primary_monitor_label(services), (CaptureTargetInfo{CaptureTarget::Monitor{0}, "Principal"}));
  EXPECT_EQ(monitor_sizes(services), (std::vector<MonitorSize>{{1280, 720, 0}, {1280, 720, 0}}));

  // With one: its client list, in its order.
  painter->set_client_list({editor, long_title});
  targets = list_capture_targets(services);
  ASSERT_EQ(targets.size(), 4U);
  EXPECT_EQ(targets[2].label, "Editor de texto");
  EXPECT_EQ(targets[3].target, CaptureTarget(CaptureTarget::Window{platform::WindowHandle{long_title}}));

  // No DRM device here, or only real ones: the software rasteriser is never listed.
  EXPECT_EQ(list_gpu_adapters(*services.dxgi).find("Software rasterizer"), std::string::npos);
}

TEST_F(DisplayX11Test, EachMonitorIsDuplicated) {
  auto left = capturer(CaptureTarget::Monitor{0});
  auto right = capturer(CaptureTarget::Monitor{1});
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->desktop_rect(), (platform::Rect{0, 0, 1280, 720}));
  EXPECT_EQ(right->desktop_rect(), (platform::Rect{1280, 0, 2560, 720}));
  ASSERT_EQ(left->acquire_frame(CaptureTarget::Monitor{0}, 16), true);
  ASSERT_EQ(right->acquire_frame(CaptureTarget::Monitor{1}, 16), true);
  EXPECT_EQ(read(*left), solid_nv12(1280, 720, red));
  EXPECT_EQ(read(*right), solid_nv12(1280, 720, blue));

  // A monitor that is not there.
  auto gone = D3d11DxgiCapturer::create(services, CaptureTarget::Monitor{2}, 1280, 720, 60);
  EXPECT_EQ(gone.mode, "err:monitor 2 is no longer connected");
}

TEST_F(DisplayX11Test, NewFramesOnlyWhenTheMonitorChanged) {
  auto c = capturer(CaptureTarget::Monitor{1}, 640, 360);
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 16), true);
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 0), false);
  // A change on the other monitor is not a new picture of this one.
  painter->fill(100, 100, 50, 50, green);
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 100), false);
  painter->fill(1280, 0, 1280, 720, green);
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 10'000), true);
  EXPECT_EQ(read(*c), solid_nv12(640, 360, green));
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 0), false);
}

TEST_F(DisplayX11Test, RandrChangeIsAccessLostAndDuplicatedAgain) {
  auto c = capturer(CaptureTarget::Monitor{1}, 640, 360);
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 16), true);
  // The right monitor becomes 960 wide.
  run(xvfb->display(), {"xrandr", "--delmonitor", "right"});
  run(xvfb->display(), {"xrandr", "--setmonitor", "right", "960/254x720/190+1280+0", "none"});
  painter->fill(1280, 0, 960, 720, white);
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 10'000), false);
  EXPECT_TRUE(logs.contains("DXGI duplication access lost (The desktop duplication interface is invalid."));
  EXPECT_FALSE(c->duplicating());
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{1}, 16), true);
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{960, 720}));
  EXPECT_EQ(read(*c), solid_nv12(640, 360, white));
}

TEST_F(DisplayX11Test, WindowIsCroppedByItsRectangleAndFollowedAcrossMonitors) {
  const Window w = painter->window(300, 200, 200, 100, grey, {"Planilha", static_cast<std::uint32_t>(::getppid())});
  const CaptureTarget target = CaptureTarget::Window{platform::WindowHandle{w}};
  auto c = capturer(target, 200, 100);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->acquire_frame(target, 16), true);
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{200, 100}));
  EXPECT_EQ(read(*c), solid_nv12(200, 100, grey));

  // Painted over: a new picture of the window alone.
  painter->repaint(w, white);
  ASSERT_EQ(c->acquire_frame(target, 10'000), true);
  EXPECT_EQ(read(*c), solid_nv12(200, 100, white));

  // Moved onto the right monitor: that one is duplicated, the window still cropped.
  painter->move(w, 1500, 300);
  ASSERT_EQ(c->acquire_frame(target, 10'000), true);
  EXPECT_EQ(c->desktop_rect(), (platform::Rect{1280, 0, 2560, 720}));
  EXPECT_EQ(read(*c), solid_nv12(200, 100, white));
  EXPECT_TRUE(logs.contains("moved to the monitor at 1280,0 (1280x720); duplicating it"));

  // Unmapped: nothing of the screen behind it is sent.
  painter->fill(1280, 0, 1280, 720, green);
  painter->unmap(w);
  EXPECT_EQ(c->acquire_frame(target, 100), false);
  EXPECT_EQ(read(*c), solid_nv12(200, 100, white));
  EXPECT_TRUE(logs.contains("gives no picture (hidden); keeping its last picture"));
}

TEST_F(DisplayX11Test, ThumbnailDecodesBackToTheMonitor) {
  const auto jpeg = capture_monitor_thumbnail(services, CaptureTarget::Monitor{1});
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), thumbnail_max_bytes);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &sub, &space), 0);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 270);
  Buf rgb(static_cast<std::size_t>(w) * h * 3);
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  const auto* p = &rgb[(135 * static_cast<std::size_t>(w) + 240) * 3];
  EXPECT_LT(p[0], 24);
  EXPECT_LT(p[1], 24);
  EXPECT_GT(p[2], 230);
}

TEST_F(DisplayX11Test, ServerThatGoesAwayRemovesTheDevice) {
  auto c = capturer(CaptureTarget::Monitor{0}, 640, 360);
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 16), true);
  painter.reset();
  xvfb->stop();
  auto gone = c->acquire_frame(CaptureTarget::Monitor{0}, 1000);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "D3D11 device removed: The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine "
            "the appropriate action. (0x887A0005)");
  EXPECT_TRUE(logs.contains("AcquireNextFrame error: The GPU device instance has been suspended."));
  // The other services answer without ending the process.
  EXPECT_TRUE(monitor_sizes(services).empty());
  EXPECT_FALSE(capture_monitor_thumbnail(services, CaptureTarget::Monitor{0}));
}

}  // namespace
}  // namespace velto::media
