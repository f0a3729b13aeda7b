// The duplication capturer against the scripted graphics: the output it
// chooses, its failures and their texts, the frames it converts, the window
// crop, and the ring of NV12 textures with its read-back.

#include "media/display.hpp"

#include <gtest/gtest.h>

#include "media/convert.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_graphics.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pixels.hpp"

namespace velto::media {
namespace {

using namespace test::colors;
using test::nv12_of;
using test::solid_nv12;

using platform::Rect;
using platform::WinError;
using platform::fake::FakeDesktop;
using platform::fake::FakeGraphics;

// These are failures fed to the fakes' scripts. The expected texts show a WinError printed as its
// message followed by its code in parentheses.
const WinError denied{0x80070005, "Access is denied."};
// These are built by hresult_error from the named DXGI codes; the full text of the removed one
// appears in the construction table.
const WinError access_lost = platform::hresult_error(platform::dxgi_error::access_lost);
const WinError invalid_call = platform::hresult_error(platform::dxgi_error::invalid_call);
const WinError removed = platform::hresult_error(platform::dxgi_error::device_removed);
// This is used where a creation call answers success with a null texture, which is reported as
// "CreateTexture2D(NV12 out): null".
const WinError no_success{0, ""};  // a "failure" that answers success without an object

using Buf = std::vector<std::uint8_t>;

// The fixture sets up a primary 128 × 64 monitor at the origin, painted red, and a second one from
// x -128 to 0, painted blue. One fake desktop serves as all three desktop services.
class DisplayTest : public ::testing::Test {
 protected:
  // The body can use desktop because members with initialisers are built, in declaration order,
  // before the constructor body runs.
  DisplayTest() {
    // The primary monitor, and a second one left of it.
    primary = desktop->add_monitor(Rect{0, 0, 128, 64}, true);
    second = desktop->add_monitor(Rect{-128, 0, 0, 64});
    desktop->fill(Rect{0, 0, 128, 64}, red);
    desktop->fill(Rect{-128, 0, 0, 64}, blue);
  }

  // Goes through the public factory. The result holds the capturer or null, plus a mode text such
  // as dupl, vp_deferred_dupl, testsrc, or err: followed by the failure.
  DxgiCapturerStart start(const CaptureTarget& target, std::uint32_t w = 64, std::uint32_t h = 64,
                          std::uint32_t fps = 30) {
    return D3d11DxgiCapturer::create(services, target, w, h, fps);
  }
  // Requires a duplicating start, then clears the recorded calls, so calls() and the call lists in
  // a test see only what the capturer does afterwards.
  std::unique_ptr<D3d11DxgiCapturer> make(const CaptureTarget& target, std::uint32_t w = 64, std::uint32_t h = 64) {
    auto s = start(target, w, h);
    EXPECT_EQ(s.mode, "dupl");
    graphics.script->clear_calls();
    return std::move(s.capturer);
  }
  // Calls since the capturer was made.
  std::size_t calls(std::string_view name) const { return graphics.script->calls_named(name).size(); }
  // The buffer is exactly the NV12 size of the output and is prefilled with 0xAA, so any byte the
  // read skips would show in the comparison.
  Buf read(D3d11DxgiCapturer& c) {
    const auto [w, h] = c.output_size();
    Buf out(*nv12_size(w, h), 0xAA);
    auto r = c.read_nv12(out);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return out;
  }
  // Adds a green window with the props the tests use for a window that can be cropped; the gap
  // cases change these props to hide or minimise it.
  platform::WindowHandle window(const Rect& rect) {
    const auto w = desktop->add_window(rect, green);
    desktop->set_window_props(w, platform::fake::FakeWindowProps{"editor"});
    return w;
  }

  // Its rectangle spans both monitors, x -128 to 128 by y 0 to 64.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(Rect{-128, 0, 128, 64}, 0);
  platform::MonitorHandle primary, second;
  // Declared after desktop, which it is built from; services is in turn built from its members, so
  // this order matters.
  FakeGraphics graphics{desktop, &bgra_to_nv12_pitched};
  DisplayServices services{graphics.dxgi, graphics.d3d11, graphics.mf_dxgi, desktop, desktop, desktop};
  // Captures log lines down to debug level for the tests' contains and count checks.
  test::LogCapture logs{"velto_media=debug"};
};

// A test pattern makes no graphics call at all and returns no capturer.
TEST_F(DisplayTest, TestPatternNeedsNoCapturer) {
  auto s = start(CaptureTarget::TestPattern{});
  EXPECT_EQ(s.capturer, nullptr);
  EXPECT_EQ(s.mode, "testsrc");
  EXPECT_TRUE(graphics.script->calls().empty());
}

TEST_F(DisplayTest, BuildsTheDeviceTheRingAndTheProcessor) {
  // The output is 64 × 64 from a 128 × 64 monitor.
  auto s = start(CaptureTarget::Monitor{0}, 64, 64, 0);
  ASSERT_TRUE(s.capturer);
  EXPECT_EQ(s.mode, "dupl");
  const auto& c = *s.capturer;
  // 0x1234 is the LUID of the default fake adapter, the same value the monitor tests restore.
  EXPECT_EQ(c.adapter_luid(), 0x1234U);
  ASSERT_TRUE(c.device_manager());
  EXPECT_EQ(c.device_manager()->device(), c.device());
  EXPECT_EQ(c.out_index(), 0U);
  // Construction acquires nothing: the ring index is 0 and no frame is held.
  EXPECT_FALSE(c.has_frame());
  EXPECT_EQ(c.desktop_rect(), (Rect{0, 0, 128, 64}));
  EXPECT_EQ(c.input_size(), (std::pair<std::uint32_t, std::uint32_t>{128, 64}));
  const auto calls = graphics.script->calls();
  // The comparison starts at device creation, so the factory and output calls made before it are
  // not part of the expected list.
  const std::vector<std::string> device_calls(
      std::find(calls.begin(), calls.end(), "D3D11CreateDevice(adapter, 0, 0x820, 2 levels, 7)"), calls.end());
  // In order: the device and its protection, the device manager, the two video casts, the
  // duplication, six NV12 ring textures and the staging texture, the processor with six output
  // views built twice, and last the BGRA input texture with its input view.
  EXPECT_EQ(device_calls, (std::vector<std::string>{
                              "D3D11CreateDevice(adapter, 0, 0x820, 2 levels, 7)",
                              "SetMultithreadProtected(TRUE)",
                              "MFCreateDXGIDeviceManager()",
                              "ResetDevice(0x51ED)",
                              "QueryInterface(ID3D11VideoDevice)",
                              "QueryInterface(ID3D11VideoContext)",
                              "DuplicateOutput(hmonitor 0x20001)",
                              "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)",
                              "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)",
                              "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)",
                              "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)",
                              "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)",
                              "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)",
                              "CreateTexture2D(64x64 NV12 usage=3 bind=0x0 cpu=0x20000)",
                              // fps 0 counts as 1.
                              "CreateVideoProcessorEnumerator(128x64 1/1 -> 64x64 1/1, usage 1)",
                              "CreateVideoProcessor(0)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorEnumerator(128x64 1/1 -> 64x64 1/1, usage 1)",
                              "CreateVideoProcessor(0)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateVideoProcessorOutputView(NV12)",
                              "CreateTexture2D(128x64 B8G8R8A8_UNORM usage=0 bind=0x8 cpu=0x0)",
                              "CreateVideoProcessorInputView(B8G8R8A8_UNORM, fourcc 0)",
                          }));
}

TEST_F(DisplayTest, MonitorIsTheOneAtItsPlaceInTheMonitorList) {
  // The adapter lists the outputs the other way round: the monitor's
  // rectangle, not the walk of the outputs, decides.
  graphics.dxgi->set_adapters({{"Fake Graphics", 0x1234, 0, 0, {{second}, {primary}}}});
  // Index 0 is the primary monitor, the first one added to the desktop, even though the adapter
  // lists it second.
  auto c = make(CaptureTarget::Monitor{0});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->desktop_rect(), (Rect{0, 0, 128, 64}));
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 16), true);
  // The red 128 × 64 screen, scaled to the 64 × 64 output, is solid red.
  EXPECT_EQ(read(*c), solid_nv12(64, 64, red));

  // Index 1 is the second monitor, which is painted blue.
  auto other = make(CaptureTarget::Monitor{1});
  ASSERT_EQ(other->acquire_frame(CaptureTarget::Monitor{1}, 16), true);
  EXPECT_EQ(read(*other), solid_nv12(64, 64, blue));
}

TEST_F(DisplayTest, MonitorThatIsGoneFailsInsteadOfTakingAnother) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint32_t index;
  } cases[] = {
      {"past the end of the list", [] {}, 2},
      {"no output shows it",
       [&] {
         // Only the primary has an output here, so monitor 1 still exists on the desktop but no
         // output shows it.
         graphics.dxgi->set_adapters({{"G", 1, 0, 0, {{primary}}}});
       },
       1},
      {"unreadable", [&] { desktop->script().fail("GetMonitorInfoW", denied); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto s = start(CaptureTarget::Monitor{c.index});
    EXPECT_EQ(s.capturer, nullptr);
    const auto text = fmt::format("monitor {} is no longer connected", c.index);
    EXPECT_EQ(s.mode, "err:" + text);
    EXPECT_TRUE(logs.contains("D3d11DxgiCapturer::new failed: " + text));
    // The monitor check comes before any device is made.
    EXPECT_EQ(graphics.script->count("D3D11CreateDevice"), 0U);
    // Puts back the default adapter with both outputs for the next case.
    graphics.dxgi->set_adapters({{"Fake Graphics", 0x1234, 0, 0, {{primary}, {second}}}});
  }
}

TEST_F(DisplayTest, ConstructionFailuresAreReportedAsModeText) {
  // call names the method to fail, and skip says how many earlier calls of it succeed first. text
  // is the expected message, empty when creation still succeeds.
  struct Case {
    const char* call;
    std::size_t skip;
    WinError error;
    std::string text;
  } cases[] = {
      {"CreateDXGIFactory1", 0, denied, "CreateDXGIFactory1: Access is denied. (0x80070005)"},
      {"GetDesc", 1, denied, "IDXGIOutput1::GetDesc: Access is denied. (0x80070005)"},
      {"D3D11CreateDevice", 0, denied, ""},  // the second attempt succeeds
      {"QueryInterface", 0, denied, "ID3D11VideoDevice cast: Access is denied. (0x80070005)"},
      {"QueryInterface", 1, denied, "ID3D11VideoContext cast: Access is denied. (0x80070005)"},
      {"CreateTexture2D(NV12 staging)", 0, denied, "CreateTexture2D(NV12 staging): Access is denied. (0x80070005)"},
      {"CreateVideoProcessorEnumerator", 0, denied, "CreateVideoProcessorEnumerator: Access is denied. (0x80070005)"},
      {"CreateVideoProcessor", 0, denied, "CreateVideoProcessor: Access is denied. (0x80070005)"},
      {"CreateVideoProcessorOutputView", 3, denied, "CreateVideoProcessorOutputView: Access is denied. (0x80070005)"},
      {"CreateTexture2D(gpu_bgra)", 0, denied, "CreateTexture2D(gpu_bgra): Access is denied. (0x80070005)"},
      {"CreateVideoProcessorInputView", 0, denied, "CreateVideoProcessorInputView: Access is denied. (0x80070005)"},
      {"CreateTexture2D(NV12 out)", 0, removed,
       "CreateTexture2D(NV12 out): The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
       "determine the appropriate action. (0x887A0005)"},
      {"CreateTexture2D(NV12 out)", 0, no_success, "CreateTexture2D(NV12 out): null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.empty() ? c.call : c.text);
    // Each case gets fresh fake graphics, so a failure scripted for one case cannot reach the
    // next.
    FakeGraphics g(desktop, &bgra_to_nv12_pitched);
    std::string call = c.call;
    std::size_t skip = c.skip;
    std::size_t times = 1;
    // Textures are told apart by the order they are made in: six ring entries, then the staging one.
    if (call == "CreateTexture2D(NV12 staging)") skip = 6;
    // The BGRA input texture is the eighth made, after the six ring textures and the staging one.
    if (call == "CreateTexture2D(gpu_bgra)") skip = 7;
    if (call == "CreateTexture2D(NV12 out)") times = 4;  // every bind-flag set of the first entry
    // The labels only tell the cases apart; the script matches on the plain method name.
    if (call.starts_with("CreateTexture2D")) call = "CreateTexture2D";
    // The skip calls of that name pass, then the next times calls of it fail.
    g.script->fail(call, c.error, skip, times);
    const DisplayServices s{g.dxgi, g.d3d11, g.mf_dxgi, desktop, desktop, desktop};
    auto made = D3d11DxgiCapturer::create(s, CaptureTarget::Monitor{0}, 64, 64, 30);
    // D3D11CreateDevice fails only once, so the retry succeeds. That last call passes NULL and 1
    // where the first passed the adapter and 0.
    if (c.text.empty()) {
      EXPECT_TRUE(made.capturer);
      EXPECT_EQ(g.script->calls_named("D3D11CreateDevice").back(), "D3D11CreateDevice(NULL, 1, 0x820, 2 levels, 7)");
      continue;
    }
    // Every other case gives no capturer, the text after err: in the mode, and the same text in
    // the failure log.
    EXPECT_EQ(made.capturer, nullptr);
    EXPECT_EQ(made.mode, "err:" + c.text);
    EXPECT_TRUE(logs.contains("D3d11DxgiCapturer::new failed: " + c.text));
  }
}

TEST_F(DisplayTest, DeviceFailuresAndMissingObjects) {
  {
    // Two failures cover both device attempts, so creation gives up with the error's text.
    graphics.script->fail("D3D11CreateDevice", denied, 0, 2);
    EXPECT_EQ(start(CaptureTarget::Monitor{0}).mode, "err:D3D11CreateDevice: Access is denied. (0x80070005)");
  }
  // A device call that reports success without an object is reported as null and not used.
  graphics.d3d11->set_missing_device(true);
  EXPECT_EQ(start(CaptureTarget::Monitor{0}).mode, "err:D3D11CreateDevice null");
  graphics.d3d11->set_missing_device(false);
  graphics.d3d11->set_missing_context(true);
  EXPECT_EQ(start(CaptureTarget::Monitor{0}).mode, "err:D3D11DeviceContext null");
  graphics.d3d11->set_missing_context(false);

  // No output that offers IDXGIOutput1 anywhere.
  graphics.dxgi->set_adapters({{"G", 1, 0, 0, {{primary, false}}}, {"H", 2, 0, 0, {}}});
  EXPECT_EQ(start(CaptureTarget::Monitor{0}).mode, "err:no DXGI outputs found");
  // One usable output after an unusable one is enough.
  graphics.dxgi->set_adapters({{"G", 1, 0, 0, {{second, false}, {primary}}}});
  EXPECT_EQ(start(CaptureTarget::Monitor{0}).mode, "dupl");

  // Neither multithread protection nor the device manager is needed.
  graphics.script->fail("SetMultithreadProtected", denied);
  graphics.script->fail("MFCreateDXGIDeviceManager", denied);
  auto without = start(CaptureTarget::Monitor{0});
  ASSERT_TRUE(without.capturer);
  EXPECT_EQ(without.capturer->device_manager(), nullptr);
  // A device manager that cannot be reset is dropped too.
  graphics.script->fail("ResetDevice", denied);
  EXPECT_EQ(start(CaptureTarget::Monitor{0}).capturer->device_manager(), nullptr);
  // An adapter whose description cannot be read has no LUID.
  graphics.script->fail("GetDesc1", denied);
  EXPECT_EQ(start(CaptureTarget::Monitor{0}).capturer->adapter_luid(), std::nullopt);
}

TEST_F(DisplayTest, RingBindFlagsFallBackOneByOne) {
  // The first entry refuses the encoder bind flags with the shader-resource flag.
  graphics.script->fail("CreateTexture2D", denied, 0, 1);
  ASSERT_TRUE(start(CaptureTarget::Monitor{0}).capturer);
  const auto textures = graphics.script->calls_named("CreateTexture2D");
  EXPECT_EQ(textures[0], "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)");
  // The retry for the same entry leaves out the 0x8 flag. The next entry starts again from the
  // full set.
  EXPECT_EQ(textures[1], "CreateTexture2D(64x64 NV12 usage=0 bind=0x420 cpu=0x0)");
  EXPECT_EQ(textures[2], "CreateTexture2D(64x64 NV12 usage=0 bind=0x428 cpu=0x0)");
}

TEST_F(DisplayTest, DeferredDuplicationIsTriedOnEveryFrame) {
  // Three failures: one at creation, which defers the duplication, and one on each of the next two
  // frames.
  graphics.script->fail("DuplicateOutput", denied, 0, 3);
  auto s = start(CaptureTarget::Monitor{1});
  ASSERT_TRUE(s.capturer);
  EXPECT_EQ(s.mode, "vp_deferred_dupl");
  EXPECT_TRUE(logs.contains("initial DuplicateOutput on monitor 1 deferred: Access is denied. (0x80070005)"));
  auto& c = *s.capturer;
  EXPECT_EQ(c.acquire_frame(CaptureTarget::Monitor{1}, 16), false);
  EXPECT_EQ(c.acquire_frame(CaptureTarget::Monitor{1}, 0), false);
  // start does not clear the calls, so this counts the creation attempt and both retries.
  EXPECT_EQ(graphics.script->count("DuplicateOutput"), 3U);
  // While nothing is duplicated, no frame is asked for, whatever the time-out.
  EXPECT_EQ(calls("AcquireNextFrame"), 0U);
  // The fourth DuplicateOutput succeeds, and the same call already returns a frame.
  EXPECT_EQ(c.acquire_frame(CaptureTarget::Monitor{1}, 0), true);
  EXPECT_TRUE(c.duplicating());
  EXPECT_EQ(read(c), solid_nv12(64, 64, blue));

  // Refused on a device that is gone: the capturer is done.
  auto again = make(CaptureTarget::Monitor{0});
  graphics.script->fail("AcquireNextFrame", access_lost);
  EXPECT_EQ(again->acquire_frame(CaptureTarget::Monitor{0}, 0), false);
  graphics.script->fail("DuplicateOutput", denied);
  graphics.d3d11->remove_devices(platform::dxgi_error::device_removed);
  auto gone = again->acquire_frame(CaptureTarget::Monitor{0}, 0);
  ASSERT_FALSE(gone);
  // The message names the device removal and carries the text of the DuplicateOutput failure.
  EXPECT_EQ(gone.error().message(), "D3D11 device removed: Access is denied. (0x80070005)");
}

TEST_F(DisplayTest, FramesComeOnlyWhenTheDesktopChanged) {
  auto c = make(CaptureTarget::Monitor{0});
  // The first acquire gives the red screen and moves the ring from index 0 to 1.
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 16), true);
  EXPECT_EQ(c->out_index(), 1U);
  EXPECT_TRUE(c->has_frame());
  // A time-out: nothing new, the last picture stays.
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), false);
  // Without a new frame the ring stays put, and a read still gives the last converted picture.
  EXPECT_EQ(c->out_index(), 1U);
  EXPECT_EQ(read(*c), solid_nv12(64, 64, red));
  // The left half turns white.
  desktop->fill(Rect{0, 0, 64, 64}, white);
  // Desktop columns 0 to 63 of 128 become white; in the 64-wide output those are the columns below
  // 32.
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
  // Only a frame with a change moves the ring, here to index 2.
  EXPECT_EQ(c->out_index(), 2U);
  EXPECT_EQ(read(*c), nv12_of(64, 64, [](std::uint32_t x, std::uint32_t) { return x < 32 ? white : red; }));
  // Every frame is given back before the next one is asked for.
  EXPECT_EQ(calls("ReleaseFrame"), 2U);
}

TEST_F(DisplayTest, AccessLostIsTakenUpAgainWithoutANewCapturer) {
  auto c = make(CaptureTarget::Monitor{0});
  // Kept to show that recovering from a lost duplication reuses the same device.
  const auto device = c->device();
  // invalid_call is handled the same way as access_lost.
  for (const auto& lost : {access_lost, invalid_call}) {
    graphics.script->fail("AcquireNextFrame", lost);
    EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), false);
    EXPECT_FALSE(c->duplicating());
    EXPECT_TRUE(logs.contains(fmt::format("DXGI duplication access lost ({}); re-duplicating", lost)));
    // The next acquire duplicates again and gets a frame at once.
    EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
    EXPECT_EQ(c->device(), device);
  }
  // One re-duplication per loss; the creation call was cleared by make.
  EXPECT_EQ(calls("DuplicateOutput"), 2U);

  // A mode change: the next duplication sees the new size and the processor follows it once.
  desktop->set_monitor_rect(primary, Rect{0, 0, 96, 48});
  desktop->fill(Rect{0, 0, 96, 48}, green);
  // The first acquire after the mode change gives no frame; the one after it does, with the new
  // input size.
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), false);
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{96, 48}));
  // The output stays 64 × 64; only the processor's input follows the screen.
  EXPECT_EQ(read(*c), solid_nv12(64, 64, green));
  desktop->fill(Rect{0, 0, 8, 8}, green);
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
  // Another frame at the same size builds no processor: one enumerator since make, for 96 × 48.
  EXPECT_EQ(calls("CreateVideoProcessorEnumerator"), 1U);
}

TEST_F(DisplayTest, OtherAcquireFailuresDropTheDuplication) {
  auto c = make(CaptureTarget::Monitor{0});
  // Any other AcquireNextFrame error is logged and drops the duplication; the next acquire builds
  // it again and returns a frame.
  graphics.script->fail("AcquireNextFrame", denied);
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), false);
  EXPECT_TRUE(logs.contains("AcquireNextFrame error: Access is denied. (0x80070005)"));
  EXPECT_FALSE(c->duplicating());
  EXPECT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);

  // Once the device is removed, the capturer returns an error that carries the removal code's
  // text.
  graphics.d3d11->remove_devices(platform::dxgi_error::device_removed);
  auto gone = c->acquire_frame(CaptureTarget::Monitor{0}, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("D3D11 device removed: {}", removed));
}

TEST_F(DisplayTest, ConversionFailureKeepsTheLastPicture) {
  auto c = make(CaptureTarget::Monitor{0});
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
  desktop->fill(Rect{0, 0, 128, 64}, white);
  // The desktop changed, so a frame arrives, but converting it fails.
  graphics.script->fail("VideoProcessorBlt", denied);
  auto failed = c->acquire_frame(CaptureTarget::Monitor{0}, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "VideoProcessorBlt: Access is denied. (0x80070005)");
  // The ring stays at 1, and a read still gives the red picture from before.
  EXPECT_EQ(c->out_index(), 1U);
  EXPECT_EQ(read(*c), solid_nv12(64, 64, red));
}

TEST_F(DisplayTest, RingOfSixTexturesTurnsInOrder) {
  auto c = make(CaptureTarget::Monitor{0});
  std::vector<std::shared_ptr<platform::D3d11Texture2D>> seen;
  for (int i = 0; i < 7; ++i) {
    // A one-pixel change, to a new value each time, gives every acquire a new frame.
    desktop->fill(Rect{0, 0, 1, 1}, static_cast<std::uint32_t>(i));
    ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
    // (i + 1) % 6 gives 1, 2, 3, 4, 5, 0 and 1 for the seven frames.
    EXPECT_EQ(c->out_index(), static_cast<std::size_t>((i + 1) % 6));
    seen.push_back(c->current_nv12());
  }
  // Entries 1, 2, 3, 4, 5, 0, then 1 again: six different textures.
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = i + 1; j < 6; ++j) EXPECT_NE(seen[i], seen[j]);
  }
  // The seventh frame lands on index 1 again, the texture the first frame used.
  EXPECT_EQ(seen[6], seen[0]);
}

TEST_F(DisplayTest, ReadBackMindsTheRowPitch) {
  // 1280 × 720: texture rows of 1536 bytes; the picture is read without gaps.
  desktop = std::make_shared<FakeDesktop>(Rect{0, 0, 1280, 720}, 0);
  desktop->add_monitor(Rect{0, 0, 1280, 720}, true);
  desktop->fill(Rect{0, 0, 1280, 360}, blue);
  desktop->fill(Rect{0, 360, 1280, 720}, white);
  FakeGraphics g(desktop, &bgra_to_nv12_pitched);
  auto s = D3d11DxgiCapturer::create({g.dxgi, g.d3d11, g.mf_dxgi, desktop, desktop, desktop}, CaptureTarget::Monitor{0},
                                     1280, 720, 60);
  ASSERT_TRUE(s.capturer);
  auto& c = *s.capturer;
  ASSERT_EQ(c.acquire_frame(CaptureTarget::Monitor{0}, 16), true);
  auto texture = std::dynamic_pointer_cast<platform::CpuTexture>(c.current_nv12());
  ASSERT_TRUE(texture);
  // Texture rows are 1536 bytes for 1280 pixels, so a read that ignored the pitch would shift
  // every row after the first.
  EXPECT_EQ(texture->row_pitch(), 1536U);
  // 1280 × 720 × 3 / 2 = 1,382,400 bytes of NV12, plus 16 guard bytes that must keep 0xAA.
  Buf out(1'382'400 + 16, 0xAA);
  ASSERT_TRUE(c.read_nv12(out));
  EXPECT_EQ(Buf(out.begin(), out.begin() + 1'382'400),
            nv12_of(1280, 720, [](std::uint32_t, std::uint32_t y) { return y < 360 ? blue : white; }));
  EXPECT_EQ(Buf(out.begin() + 1'382'400, out.end()), Buf(16, 0xAA));
}

TEST_F(DisplayTest, ReadBackThatCannotBeDoneWholeIsAnError) {
  auto c = make(CaptureTarget::Monitor{0});
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
  // A 64 × 64 NV12 picture takes 64 × 64 luma and 64 × 32 chroma bytes, 64 × 96 = 6144 in all. One
  // byte less is refused, and nothing is written.
  Buf short_by_one(64 * 96 - 1, 0xAA);
  auto r = c->read_nv12(short_by_one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read_nv12: destination of 6143 bytes, 6144 needed");
  EXPECT_EQ(short_by_one, Buf(64 * 96 - 1, 0xAA));
  // A failed Map also leaves the destination untouched.
  graphics.script->fail("Map", denied);
  Buf whole(64 * 96, 0xAA);
  r = c->read_nv12(whole);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Map(staging_nv12): Access is denied. (0x80070005)");
  EXPECT_EQ(whole, Buf(64 * 96, 0xAA));
  // The staging texture is free again for the next read.
  EXPECT_EQ(read(*c), solid_nv12(64, 64, red));
}

TEST_F(DisplayTest, UploadsFromMemoryShareTheRing) {
  auto c = make(CaptureTarget::Monitor{0});
  Buf bgra(64 * 64 * 4);
  // Byte 1 of each BGRA pixel is green; alpha stays 0.
  for (std::size_t i = 0; i < bgra.size(); i += 4) bgra[i + 1] = 0xFF;  // green
  // A buffer one byte short is refused before anything changes: there is no frame and the input
  // size is still the monitor's.
  auto too_short = c->upload_bgra(std::span(bgra).first(bgra.size() - 1), 64, 64);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "BGRA buffer too small");
  EXPECT_FALSE(c->has_frame());
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{128, 64}));

  // GDI pictures of the encode size and desktop frames in turn: the
  // processor is rebuilt at every change of size, the ring stays.
  for (int round = 0; round < 2; ++round) {
    // Each upload switches the input to 64 × 64, and each desktop frame switches it back to 128 ×
    // 64: four size changes over the two rounds.
    auto uploaded = c->upload_bgra(bgra, 64, 64);
    ASSERT_TRUE(uploaded);
    // The upload goes into the ring entry that current_nv12 then returns.
    EXPECT_EQ(*uploaded, c->current_nv12());
    EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
    EXPECT_EQ(read(*c), solid_nv12(64, 64, green));
    desktop->fill(Rect{0, 0, 1, 1}, static_cast<std::uint32_t>(round));
    ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
    EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{128, 64}));
  }
  // One processor per size change: 4 enumerators, each with 6 output views, 24 views in all.
  EXPECT_EQ(calls("CreateVideoProcessorEnumerator"), 4U);
  EXPECT_EQ(calls("CreateVideoProcessorOutputView"), 4U * 6U);
  // No NV12 texture is made after make, so the six ring textures are reused through every rebuild.
  for (const auto& call : graphics.script->calls_named("CreateTexture2D"))
    EXPECT_EQ(call.find("NV12"), std::string::npos);
  // Each upload and each frame moves the ring once: four steps from 0.
  EXPECT_EQ(c->out_index(), 4U);
}

TEST_F(DisplayTest, FailedResizeKeepsThePreviousProcessor) {
  auto c = make(CaptureTarget::Monitor{0});
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
  // CreateTexture2D fails, so the 32 × 32 input texture cannot be made.
  graphics.script->fail("CreateTexture2D", denied);
  auto resized = c->set_input_size(32, 32);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().message(), "CreateTexture2D(gpu_bgra): Access is denied. (0x80070005)");
  // The failed resize keeps the 128 × 64 processor, which then converts the white frame.
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{128, 64}));
  desktop->fill(Rect{0, 0, 128, 64}, white);
  ASSERT_EQ(c->acquire_frame(CaptureTarget::Monitor{0}, 0), true);
  EXPECT_EQ(read(*c), solid_nv12(64, 64, white));
}

TEST_F(DisplayTest, WindowIsCroppedFromItsMonitor) {
  // A 17 × 33 window gives a 16 × 32 crop, taken from the screen at its place.
  const auto w = window(Rect{10, 20, 27, 53});
  desktop->fill(Rect{10, 20, 27, 53}, white);
  const CaptureTarget target = CaptureTarget::Window{w};
  auto c = make(target);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->desktop_rect(), (Rect{0, 0, 128, 64}));
  ASSERT_EQ(c->acquire_frame(target, 16), true);
  // The copy box is left 10, top 20, right 10 + 16 = 26 and bottom 20 + 32 = 52, in the monitor's
  // coordinates.
  EXPECT_EQ(graphics.script->calls_named("CopySubresourceRegion"),
            (std::vector<std::string>{"CopySubresourceRegion(0, 0, 0, box 10 20 26 52)"}));
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{16, 32}));
  EXPECT_EQ(read(*c), solid_nv12(64, 64, white));

  // Partly off the screen: clipped to the monitor's edges.
  desktop->move_window(w, Rect{100, 40, 160, 90});
  // The window now reaches past the 128 × 64 monitor, and a one-pixel change makes a frame come.
  desktop->fill(Rect{0, 0, 1, 1}, red);
  ASSERT_EQ(c->acquire_frame(target, 0), true);
  // Clipped to x 100 to 128 and y 40 to 64, the crop is 28 × 24.
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{28, 24}));
  // A change of window size rebuilds the processor once.
  desktop->fill(Rect{0, 0, 1, 1}, red);
  ASSERT_EQ(c->acquire_frame(target, 0), true);
  // Since make: one processor for 16 × 32 and one for 28 × 24, and none for the repeat at 28 × 24.
  EXPECT_EQ(calls("CreateVideoProcessorEnumerator"), 2U);
}

TEST_F(DisplayTest, WindowThatCannotBeCroppedKeepsItsLastPicture) {
  // A 64 × 32 white window; its first picture is kept for comparison.
  const auto w = window(Rect{10, 10, 74, 42});
  desktop->fill(Rect{10, 10, 74, 42}, white);
  const CaptureTarget target = CaptureTarget::Window{w};
  auto c = make(target);
  ASSERT_EQ(c->acquire_frame(target, 16), true);
  const auto picture = read(*c);

  struct Case {
    const char* reason;
    std::function<void()> arrange;
  } cases[] = {
      {"smaller than 16 pixels",
       [&] {
         // 15 pixels wide, under the 16-pixel minimum.
         desktop->move_window(w, Rect{10, 10, 25, 60});
       }},
      {"off its monitor",
       [&] {
         desktop->move_window(w, Rect{120, 10, 184, 42});
       }},
      {"minimised",
       [&] {
         desktop->set_window_props(w, {"editor", 2000, false, true, true});
       }},
      {"hidden",
       [&] {
         desktop->set_window_props(w, {"editor", 2000, false, false, false});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    k.arrange();
    // The calls are cleared for each case, so the AcquireNextFrame count covers only the three
    // tries.
    graphics.script->clear_calls();
    for (int i = 0; i < 3; ++i) {
      // The rest of the screen changes on each try, yet no frame is reported for the window.
      desktop->fill(Rect{0, 0, 128, 64}, static_cast<std::uint32_t>(i));  // the rest of the screen changes
      EXPECT_EQ(c->acquire_frame(target, 0), false);
    }
    // Nothing of the screen is taken, and the last picture of the window stands.
    EXPECT_EQ(calls("AcquireNextFrame"), 0U);
    EXPECT_EQ(read(*c), picture);
    // The gap is logged once, not on each of the three tries.
    EXPECT_EQ(
        logs.count(fmt::format("window 0x{:X} gives no picture ({}); keeping its last picture", w.value, k.reason)),
        1U);
    // reason turns the stored gap into the same text the log uses.
    EXPECT_EQ(reason(c->window_gap()), k.reason);
    // Back where it can be cropped: pictures again.
    desktop->set_window_props(w, {"editor"});
    desktop->move_window(w, Rect{10, 10, 74, 42});
    desktop->fill(Rect{10, 10, 74, 42}, white);
    // Restoring the props, the place and the content brings pictures back and clears the gap.
    EXPECT_EQ(c->acquire_frame(target, 0), true);
    EXPECT_EQ(c->window_gap(), WindowGap::NoGap);
  }
  // One recovery message per case.
  EXPECT_EQ(logs.count(fmt::format("window 0x{:X} can be cropped again", w.value)), 4U);

  // A closed window is reported as a gap of its own.
  desktop->close_window(w);
  desktop->fill(Rect{0, 0, 128, 64}, blue);
  EXPECT_EQ(c->acquire_frame(target, 0), false);
  EXPECT_TRUE(logs.contains("gives no picture (closed)"));
  EXPECT_EQ(c->window_gap(), WindowGap::Closed);
}

TEST_F(DisplayTest, WindowMovedToAnotherMonitorIsFollowed) {
  const auto w = window(Rect{10, 10, 74, 42});
  desktop->fill(Rect{10, 10, 74, 42}, white);
  const CaptureTarget target = CaptureTarget::Window{w};
  auto c = make(target);
  ASSERT_EQ(c->acquire_frame(target, 16), true);

  // Dragged to the monitor on the left: that output is duplicated instead.
  desktop->move_window(w, Rect{-100, 20, -36, 52});
  desktop->fill(Rect{-100, 20, -36, 52}, green);
  // Moving the window to the left monitor switches the duplication to that monitor.
  EXPECT_EQ(c->acquire_frame(target, 0), true);
  // The box is relative to that monitor: -100 + 128 = 28 and -36 + 128 = 92.
  EXPECT_EQ(graphics.script->calls_named("CopySubresourceRegion").back(),
            "CopySubresourceRegion(0, 0, 0, box 28 20 92 52)");
  EXPECT_EQ(c->desktop_rect(), (Rect{-128, 0, 0, 64}));
  EXPECT_EQ(read(*c), solid_nv12(64, 64, green));
  EXPECT_TRUE(
      logs.contains(fmt::format("window 0x{:X} moved to the monitor at -128,0 (128x64); duplicating it", w.value)));

  // Half on each: the monitor with the larger part keeps it.
  desktop->move_window(w, Rect{-20, 20, 44, 52});
  // From x -20 to 44: 20 columns on the left monitor and 44 on the primary.
  desktop->fill(Rect{-20, 20, 44, 52}, white);
  EXPECT_EQ(c->acquire_frame(target, 0), true);
  EXPECT_EQ(c->desktop_rect(), (Rect{0, 0, 128, 64}));
  // Only the 44 × 32 part on the primary is cropped.
  EXPECT_EQ(c->input_size(), (std::pair<std::uint32_t, std::uint32_t>{44, 32}));
}

TEST_F(DisplayTest, WindowOnAMonitorNoOutputShowsGivesNoPicture) {
  // The only output is the primary monitor; the window is on the other.
  graphics.dxgi->set_adapters({{"G", 0x1234, 0, 0, {{primary}}}});
  const auto w = window(Rect{-100, 10, -36, 42});
  const CaptureTarget target = CaptureTarget::Window{w};
  // Creation still succeeds, on the primary's output.
  auto s = start(target);
  ASSERT_TRUE(s.capturer);
  EXPECT_EQ(s.capturer->desktop_rect(), (Rect{0, 0, 128, 64}));
  // The window's monitor has no output, so the acquire gives nothing and no frame is held.
  EXPECT_EQ(s.capturer->acquire_frame(target, 16), false);
  EXPECT_FALSE(s.capturer->has_frame());
  EXPECT_TRUE(logs.contains("gives no picture (off its monitor)"));
}

}  // namespace
}  // namespace velto::media
