// Thumbnails and the adapter line against the scripted desktop and
// graphics; thumbnails are decoded back with libturbojpeg.

#include "media/preview.hpp"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <random>

#include "media/convert.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_graphics.hpp"

namespace velto::media {
namespace {

using platform::Rect;
using platform::fake::FakeDesktop;

// Holds a decoded picture as packed RGB rows, three bytes per pixel; at() packs one pixel into
// 0xRRGGBB, so pixel (1, 0) reads bytes 3 to 5.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
};

// Errors are recorded through EXPECT rather than ending the test, so a JPEG whose header cannot be
// read leaves width and height at zero and an empty pixel buffer.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded out;
  tjhandle d = tjInitDecompress();
  int sub = 0, space = 0;
  EXPECT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &out.width, &out.height, &sub, &space), 0);
  // Every thumbnail is expected to use 4:2:0 chroma subsampling.
  EXPECT_EQ(sub, TJSAMP_420);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  // A pitch of 0 tells libjpeg-turbo the rows are packed tightly, width × 3 bytes each, which
  // matches how at() indexes the buffer.
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0), 0);
  tjDestroy(d);
  return out;
}

// Within the error of a JPEG at low quality.
bool near(std::uint32_t got, std::uint32_t want) {
  // Checks the blue, green and red bytes separately; any one of them more than 24 away fails the
  // whole pixel.
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 24) return false;
  }
  return true;
}

// The longer side is scaled to 480 and the other side follows; odd results drop to even. For
// example, 1366 × 768 gives 768 × 480 / 1366 ≈ 269.9, which becomes 268. Sides under 480 are only
// evened, so 301 × 201 gives 300 × 200. A 1-pixel side gives none. The last case checks that
// near-maximum inputs still scale correctly.
TEST(ThumbnailSizeTest, LongerSideBecomesAtMost480AndBothEven) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  } cases[] = {
      {1920, 1080, std::pair{480u, 270u}},
      {1080, 1920, std::pair{270u, 480u}},
      {3440, 1440, std::pair{480u, 200u}},
      {1366, 768, std::pair{480u, 268u}},
      {481, 481, std::pair{480u, 480u}},
      {300, 200, std::pair{300u, 200u}},
      {301, 201, std::pair{300u, 200u}},
      {10000, 10, std::pair{480u, 2u}},
      {2, 2, std::pair{2u, 2u}},
      {1, 100, std::nullopt},
      {100, 1, std::nullopt},
      {0xFFFFFFFFu, 0xFFFFFFFEu, std::pair{480u, 2u}},
  };
  // Streams the input size into any failure message so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

// Sets up a 1920 × 1080 primary monitor that is red on its left half and blue on its right, plus a
// 300 × 200 green monitor to its right. Rects are given as left, top, right, bottom.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    desktop->add_monitor(Rect{0, 0, 1920, 1080}, true);
    desktop->add_monitor(Rect{1920, 0, 2220, 200});
    desktop->fill(Rect{0, 0, 960, 1080}, 0xFF0000);
    desktop->fill(Rect{960, 0, 1920, 1080}, 0x0000FF);
    desktop->fill(Rect{1920, 0, 2220, 200}, 0x00FF00);
  }
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(Rect{0, 0, 2220, 1080}, 0);
  // Only the last three services are filled, all by the fake desktop; the first three stay null.
  DisplayServices services{nullptr, nullptr, nullptr, desktop, desktop, desktop};
};

TEST_F(PreviewTest, MonitorThumbnailDecodesToTheScreen) {
  const auto jpeg = capture_monitor_thumbnail(services, CaptureTarget::Monitor{0});
  ASSERT_TRUE(jpeg);
  EXPECT_GE(jpeg->size(), thumbnail_min_bytes);
  EXPECT_LE(jpeg->size(), thumbnail_max_bytes);
  // 0xFF 0xD8 is the JPEG start-of-image marker.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  const auto picture = decode(*jpeg);
  EXPECT_EQ(picture.width, 480);
  EXPECT_EQ(picture.height, 270);
  // (10, 10) lies in the red half and (470, 260) in the blue half of the 480 × 270 thumbnail.
  EXPECT_TRUE(near(picture.at(10, 10), 0xFF0000));
  EXPECT_TRUE(near(picture.at(470, 260), 0x0000FF));
  // Every object made for it is gone again.
  EXPECT_EQ(desktop->live_objects(), 0U);

  // A small monitor is not scaled.
  const auto small = decode(*capture_monitor_thumbnail(services, CaptureTarget::Monitor{1}));
  EXPECT_EQ(small.width, 300);
  EXPECT_EQ(small.height, 200);
  EXPECT_TRUE(near(small.at(150, 100), 0x00FF00));
}

TEST_F(PreviewTest, WindowThumbnailIsTheScreenUnderIt) {
  // The window is 301 × 201, so its thumbnail becomes 300 × 200. It spans screen x 900 to 1201,
  // across the red/blue edge at 960. Its own colour 0x123456 is never expected, because the
  // capture takes the screen under the window.
  const auto w = desktop->add_window(Rect{900, 100, 1201, 301}, 0x123456);
  const auto jpeg = capture_monitor_thumbnail(services, CaptureTarget::Window{w});
  ASSERT_TRUE(jpeg);
  const auto picture = decode(*jpeg);
  EXPECT_EQ(picture.width, 300);
  EXPECT_EQ(picture.height, 200);
  EXPECT_TRUE(near(picture.at(20, 100), 0xFF0000));
  EXPECT_TRUE(near(picture.at(280, 100), 0x0000FF));
}

TEST_F(PreviewTest, NoPictureGivesNone) {
  // There is no monitor 2, a test pattern has no screen picture, and handle 0x999 names no window.
  EXPECT_FALSE(capture_monitor_thumbnail(services, CaptureTarget::Monitor{2}));
  EXPECT_FALSE(capture_monitor_thumbnail(services, CaptureTarget::TestPattern{}));
  EXPECT_FALSE(capture_monitor_thumbnail(services, CaptureTarget::Window{platform::WindowHandle{0x999}}));
  // A window one pixel high has no valid thumbnail size, matching the 1-pixel cases above.
  const auto thin = desktop->add_window(Rect{0, 0, 100, 1}, 0);
  EXPECT_FALSE(capture_monitor_thumbnail(services, CaptureTarget::Window{thin}));

  // A GDI call that fails frees what was made.
  const platform::WinError denied{0x80070005, "Access is denied."};
  // Each GDI step is failed in turn; after every failure no GDI object may be left alive.
  for (const char* call : {"GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject", "StretchBlt"}) {
    desktop->script().fail(call, denied);
    EXPECT_FALSE(capture_monitor_thumbnail(services, CaptureTarget::Monitor{0})) << call;
    EXPECT_EQ(desktop->live_objects(), 0U) << call;
  }
  // The DIB is created but has no pixel memory, which must also give none and leave nothing alive.
  desktop->set_dib_without_memory(true);
  EXPECT_FALSE(capture_monitor_thumbnail(services, CaptureTarget::Monitor{0}));
  EXPECT_EQ(desktop->live_objects(), 0U);
}

TEST(ThumbnailJpegTest, QualityDropsUntilTheImageFits) {
  // A fixed seed makes the noise, and therefore the JPEG sizes, the same on every run.
  std::mt19937 rng(7);
  auto noise = [&](std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(rng());
    return rgb;
  };
  // Noise at 480 × 480 is too large at quality 40 but fits further down.
  const auto rgb = noise(480, 480);
  // Encodes the same noise at quality 40 to show it is above the size limit, so the function under
  // test has to lower the quality to fit.
  tjhandle e = tjInitCompress();
  unsigned char* at40 = nullptr;
  unsigned long size40 = 0;
  ASSERT_EQ(tjCompress2(e, rgb.data(), 480, 0, 480, TJPF_RGB, &at40, &size40, TJSAMP_420, 40, 0), 0);
  tjFree(at40);
  tjDestroy(e);
  ASSERT_GT(size40, thumbnail_max_bytes);
  const auto jpeg = encode_thumbnail_jpeg(rgb, 480, 480);
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), thumbnail_max_bytes);
  EXPECT_EQ(decode(*jpeg).width, 480);
  // Too large even at quality 10: none.
  EXPECT_FALSE(encode_thumbnail_jpeg(noise(1600, 1600), 1600, 1600));
  // A buffer shorter than the picture: none.
  EXPECT_FALSE(encode_thumbnail_jpeg(std::span(rgb).first(rgb.size() - 1), 480, 480));
}

TEST(GpuAdaptersTest, HardwareAdaptersWithTheirOutputs) {
  auto desktop = std::make_shared<FakeDesktop>();
  const auto a = desktop->add_monitor(Rect{0, 0, 1920, 1080}, true);
  const auto b = desktop->add_monitor(Rect{1920, 0, 3840, 1080});
  platform::fake::FakeGraphics graphics(desktop, &bgra_to_nv12_pitched);
  // The padded name is expected trimmed. 16 << 30 bytes is 16384 MB. The software adapter is
  // expected to be left out.
  graphics.dxgi->set_adapters({{"  Radeon RX 6800  ", 0x10, 16ull << 30, 0, {{a}, {b}}},
                               {"Basic Render Driver", 0x11, 0, platform::dxgi_adapter_flag_software, {}}});
  EXPECT_EQ(list_gpu_adapters(*graphics.dxgi), "Radeon RX 6800 16384MB out=2");

  graphics.dxgi->set_adapters({{"A", 1, 1536ull << 20, 0, {{a}}}, {"B", 2, 512ull << 20, 0, {}}});
  EXPECT_EQ(list_gpu_adapters(*graphics.dxgi), "A 1536MB out=1, B 512MB out=0");
  // An adapter whose description cannot be read is left out.
  graphics.script->fail("GetDesc1", platform::hresult_error(platform::hresult::fail));
  EXPECT_EQ(list_gpu_adapters(*graphics.dxgi), "B 512MB out=0");

  // Ten adapters are set, but only the first eight are listed.
  graphics.dxgi->set_adapters(std::vector<platform::fake::FakeAdapterSpec>(10, {"G", 1, 0, 0, {}}));
  EXPECT_EQ(list_gpu_adapters(*graphics.dxgi),
            "G 0MB out=0, G 0MB out=0, G 0MB out=0, G 0MB out=0, G 0MB out=0, "
            "G 0MB out=0, G 0MB out=0, G 0MB out=0");
  // If the factory cannot be created, the result is an empty string.
  graphics.script->fail("CreateDXGIFactory1", platform::hresult_error(platform::hresult::fail));
  EXPECT_EQ(list_gpu_adapters(*graphics.dxgi), "");
}

}  // namespace
}  // namespace velto::media
