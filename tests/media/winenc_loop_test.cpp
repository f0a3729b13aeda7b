// The Media Foundation encoder thread from its start-up report to its end,
// against scripted transforms, a scripted duplication capturer and the
// scripted desktop, on a manual clock that its sleeps and yields move on.

#include "media/winenc_loop.hpp"
#include "tests/support/gpu_objects.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "media/convert.hpp"
#include "media/pace.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "tests/media/winenc_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::media {
namespace {

using namespace winenc_test;
using namespace std::chrono_literals;
using platform::CodecApiProperty;
using platform::Variant;
using Buf = std::vector<std::uint8_t>;
using std::chrono::nanoseconds;
using Tp = std::chrono::steady_clock::time_point;

// The fill colour as 0xRRGGBB; the fixture writes the same red as BGRA bytes 00 00 FF.
constexpr std::uint32_t red = 0xFF0000;

TEST(PassSchedule, SleepsSpinsAndCatchesUp) {
  // t0 plays the previous deadline: each case's deadline is measured from it, one interval later
  // when the pass is on time.
  const Tp t0{std::chrono::seconds(100)};
  // One period at 60 fps, 16'666'666 ns.
  const nanoseconds interval{16'666'666};
  struct Case {
    nanoseconds now;  // after t0
    nanoseconds deadline;
    nanoseconds sleep;
    bool spin;
  };
  // With more than 2 ms left the pass sleeps until 1.2 ms before the deadline and spins the rest:
  // at now 0 the sleep is interval − 1.2 ms, and with 2'000'001 ns left it is 800'001 ns. At or
  // past the deadline there is neither sleep nor spin, and the deadline is kept while the pass is
  // at most four periods behind it.
  const Case cases[] = {
      {0ns, interval, interval - 1'200'000ns, true},
      // 2 ms left exactly: no sleep, only the spin.
      {interval - 2'000'000ns, interval, 0ns, true},
      {interval - 2'000'001ns, interval, 800'001ns, true},
      {interval, interval, 0ns, false},
      // Three periods late: the schedule stays and the next passes run at once.
      {4 * interval, interval, 0ns, false},
      {5 * interval, interval, 0ns, false},
      // More than four periods late: the schedule restarts now.
      {5 * interval + 1ns, 5 * interval + 1ns, 0ns, false},
  };
  for (const auto& c : cases) {
    const auto wait = schedule_next_pass(t0, interval, t0 + c.now);
    EXPECT_EQ(wait.deadline - t0, c.deadline) << c.now.count();
    EXPECT_EQ(wait.sleep, c.sleep) << c.now.count();
    EXPECT_EQ(wait.spin, c.spin) << c.now.count();
  }
}

TEST(PassSchedule, PresentationTimes) {
  // pts is (index + 1) × 10^9 / fps in ns, computed from the product: index 1 gives 2 × 10^9 / 60
  // = 33'333'333, not 2 × 16'666'666 = 33'333'332, and an overflowing index saturates.
  EXPECT_EQ(pass_pts(0, 60), 16'666'666u);
  EXPECT_EQ(pass_pts(1, 60), 33'333'333u);
  EXPECT_EQ(pass_pts(0, 1), 1'000'000'000u);
  EXPECT_EQ(pass_pts(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
  // One second over fps, truncated to whole nanoseconds.
  EXPECT_EQ(frame_interval(60), 16'666'666ns);
  EXPECT_EQ(frame_interval(1), 1s);
}

TEST(WinMfThread, TestPatternFromStartToStop) {
  FakeWinMf f;
  auto t = f.mf->add_transform(FakeTransformSpec{});
  // The fakes' services name no capturer, and the thread reports its own test pattern as testsrc.
  EncoderThread thread(f, FakeWinMf::settings(64, 64, 60));
  auto report = thread.start();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->capture_mode, "testsrc");
  EXPECT_FALSE(report->d3d11_mft);

  const auto first = thread.next();
  EXPECT_TRUE(first.keyframe);
  // The first unit's pts is one period, and its duration one interval.
  EXPECT_EQ(first.pts, 16'666'666u);
  EXPECT_EQ(first.duration, 16'666'666ns);
  EXPECT_FALSE(first.hold);
  const auto second = thread.next();
  EXPECT_FALSE(second.keyframe);
  EXPECT_EQ(second.pts, 33'333'333u);
  thread.next();

  // Stop, then drain: a send waiting on the channel can complete, and the channel closes once the
  // thread lets go of its sender on the way out.
  thread.stop();
  thread.drain_until_closed();
  thread.join();
  {
    std::lock_guard lock(thread.in().unit_sender->mutex);
    // After the end, the shared slot holds no sender.
    EXPECT_FALSE(thread.in().unit_sender->value);
  }
  const auto inputs = t->inputs();
  ASSERT_GE(inputs.size(), 3u);
  // The picture moves with the frame index.
  EXPECT_NE(inputs[0].bytes, inputs[1].bytes);
  EXPECT_EQ(inputs[0].bytes.size(), 64u * 64 * 3 / 2);
  // frames counts each picture handed to the transform, bytes the encoded output.
  EXPECT_EQ(thread.in().frames->load(), inputs.size());
  EXPECT_GT(thread.in().bytes->load(), 0u);
  // A clean stop leaves no status.
  EXPECT_EQ(thread.status(), "");
  // The stream was ended on the way out.
  EXPECT_EQ(t->messages().back(), platform::MftMessage::CommandFlush);
}

// An exception in the thread ends it the way its own failures do: before
// the start-up report as a failed start, afterwards as its status with the
// end of its units.
TEST(WinMfThread, AnExceptionIsAFailedStartOrTheEndOfItsUnits) {
  // Every sleep throws; it is installed only in the running case, where the report arrives before
  // the first sleep.
  struct ThrowingSleeper final : base::Sleeper {
    void sleep_for(std::chrono::nanoseconds) override { throw std::runtime_error("sleep refused"); }
  } sleeper;
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "starting");
    // A fresh log capture per case, so each one counts exactly one uncaught-exception line.
    test::LogCapture log;
    FakeWinMf f;
    f.mf->add_transform(FakeTransformSpec{});
    EncoderThread thread(f, FakeWinMf::settings(64, 64, 60));
    if (running) {
      thread.services.sleeper = &sleeper;
    } else {
      // Throwing from the capturer factory fails start-up itself; the report carries the message
      // after win mf thread:.
      thread.services.capturers = [](const CaptureTarget&, std::uint32_t, std::uint32_t,
                                     std::uint32_t) -> CapturerStart { throw std::runtime_error("no screen"); };
    }
    auto report = thread.start();
    if (running) {
      ASSERT_TRUE(report) << report.error().message();
      thread.drain_until_closed();
      EXPECT_EQ(thread.status(), "sleep refused");
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message(), "win mf thread: no screen");
    }
    // The thread ends on its own after the exception, but it still has to be joined in both cases.
    thread.join();
    EXPECT_EQ(log.count(running ? "uncaught exception on thread velto-win-mf: sleep refused"
                                : "uncaught exception on thread velto-win-mf: no screen"),
              1u);
  }
}

TEST(WinMfThread, KeyFrameRequestsAndLiveBitrate) {
  FakeWinMf f;
  auto t = f.mf->add_transform(FakeTransformSpec{});
  // One unit in the channel at a time: after three more units, a pass that
  // began after a change has run.
  EncoderThread thread(f, FakeWinMf::settings(64, 64, 30), 1);
  ASSERT_TRUE(thread.start());
  thread.next();
  const auto three_more = [&] {
    std::vector<AccessUnit> out;
    for (int i = 0; i < 3; ++i) out.push_back(thread.next());
    return out;
  };
  // Without a request, the third of these is not a key frame.
  EXPECT_FALSE(three_more()[2].keyframe);

  // The request must bring a key frame within the next three units and be consumed, leaving the
  // flag false.
  thread.in().keyframe_request->store(true);
  const auto after = three_more();
  EXPECT_TRUE(after[0].keyframe || after[1].keyframe || after[2].keyframe);
  EXPECT_FALSE(thread.in().keyframe_request->load());

  // Rates are stored in kbps and reach the transform in bits per second, e.g. 4000 as 4'000'000.
  thread.in().bitrate->store(50);
  three_more();
  thread.in().bitrate->store(4000);
  three_more();
  thread.finish();

  std::vector<std::pair<CodecApiProperty, Variant>> rates;
  for (const auto& v : t->codec_values()) {
    if (v.first == CodecApiProperty::AVEncCommonMeanBitRate || v.first == CodecApiProperty::AVEncCommonMaxBitRate) {
      rates.push_back(v);
    }
  }
  // Twice at set-up, then 50 kbps raised to 100, then the start value again.
  ASSERT_EQ(rates.size(), 8u);
  EXPECT_EQ(rates[4], std::pair(CodecApiProperty::AVEncCommonMeanBitRate, Variant::ui4(100'000)));
  EXPECT_EQ(rates[5], std::pair(CodecApiProperty::AVEncCommonMaxBitRate, Variant::ui4(100'000)));
  EXPECT_EQ(rates[6], std::pair(CodecApiProperty::AVEncCommonMeanBitRate, Variant::ui4(4'000'000)));
  EXPECT_EQ(rates[7], std::pair(CodecApiProperty::AVEncCommonMaxBitRate, Variant::ui4(4'000'000)));
}

TEST(WinMfThread, EncodeErrorEndsTheThreadWithItsStatus) {
  test::LogCapture log;
  FakeWinMf f;
  f.mf->add_transform(FakeTransformSpec{});
  // The third picture is refused twice.
  f.mf->script().fail("IMFTransform::ProcessInput", platform::mf_error(platform::hresult::fail), 2, 2);
  EncoderThread thread(f, FakeWinMf::settings());
  ASSERT_TRUE(thread.start());
  // Exactly the two units before the failing picture, then the channel closes.
  EXPECT_EQ(thread.drain_until_closed(), 2u);
  thread.join();
  EXPECT_EQ(thread.status(), "IMFTransform::ProcessInput: Unspecified error (0x80004005)");
  // One warning for the error, under the encoder's log target.
  EXPECT_EQ(log.messages(base::log::Level::Warn, "velto_media::winenc"),
            (std::vector<std::string>{"WinMfEncoder encode error: IMFTransform::ProcessInput: Unspecified error "
                                      "(0x80004005)"}));
}

TEST(WinMfThread, SetUpFailureIsReported) {
  FakeWinMf f;
  // No transform was added, so set-up finds no encoder and start() returns the failure report.
  EncoderThread thread(f, FakeWinMf::settings());
  auto report = thread.start();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "no matching MediaFoundation video encoder MFT found");
  // A failed start still leaves a thread to join.
  thread.join();
}

TEST(WinMfThread, StoppedWhileWaitingOnAFullChannel) {
  FakeWinMf f;
  f.mf->add_transform(FakeTransformSpec{});
  // Capacity 1: after one unit is received, the thread can have one unit waiting and a send
  // blocked behind it.
  EncoderThread thread(f, FakeWinMf::settings(), 1);
  ASSERT_TRUE(thread.start());
  thread.next();
  thread.stop();
  // The waiting pass finishes its send, the next one sees `stop`.
  EXPECT_LE(thread.drain_until_closed(), 2u);
  thread.join();
}

TEST(WinMfThread, PipelineTakesTheSenderWhileRunning) {
  FakeWinMf f;
  f.mf->add_transform(FakeTransformSpec{});
  EncoderThread thread(f, FakeWinMf::settings());
  ASSERT_TRUE(thread.start());
  thread.next();
  {
    std::lock_guard lock(thread.in().unit_sender->mutex);
    // Takes the sender out of the slot as the pipeline would, with stop never set; the drain and
    // the join return only once the channel closes and the thread ends.
    thread.in().unit_sender->value.reset();
  }
  thread.drain_until_closed();
  thread.join();
}

// Capturing a monitor: the scripted desktop shows a red monitor.
class CaptureRoads : public ::testing::Test {
 protected:
  // One 64×64 monitor filled red; gdi_nv12 is that red converted with bgra_to_nv12, the picture
  // GDI capture is expected to give.
  CaptureRoads() {
    desktop->add_monitor(platform::Rect{0, 0, 64, 64}, true);
    desktop->fill(platform::Rect{0, 0, 64, 64}, red);
    Buf bgra(64 * 64 * 4);
    // BGRA order: blue 0, green 0, red 0xFF; alpha stays 0 from the zero-filled buffer.
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      bgra[i] = 0x00;
      bgra[i + 1] = 0x00;
      bgra[i + 2] = 0xFF;
    }
    gdi_nv12.resize(64 * 64 * 3 / 2);
    bgra_to_nv12(bgra, 64, 64, gdi_nv12);
  }

  // Monitor 0 as the target; dxgi chooses whether the thread tries the zero-copy texture path.
  WinMfSettings monitor(bool dxgi) {
    auto s = FakeWinMf::settings();
    s.target = CaptureTarget::Monitor{0};
    s.dxgi = dxgi;
    return s;
  }
  // The thread's capturer: scripted, reporting into `record`.
  CapturerFactory capturer(std::shared_ptr<platform::DxgiDeviceManager> manager = nullptr) {
    // Captures record by shared_ptr, so every capturer it makes reports into the same record, and
    // names its start dupl, which becomes capture_mode.
    return [record = record, manager](const CaptureTarget&, std::uint32_t, std::uint32_t, std::uint32_t) {
      return CapturerStart{std::make_unique<ScriptedCapturer>(record, std::nullopt, manager), "dupl"};
    };
  }
  // The desktop serves both the GDI grabs and the monitor list.
  void with_gdi(EncoderThread& thread) {
    thread.services.gdi = desktop;
    thread.services.monitors = desktop;
  }

  FakeWinMf f;
  std::shared_ptr<platform::fake::FakeDesktop> desktop =
      std::make_shared<platform::fake::FakeDesktop>(platform::Rect{0, 0, 64, 64}, 0);
  std::shared_ptr<CapturerRecord> record = std::make_shared<CapturerRecord>();
  Buf gdi_nv12;
};

TEST_F(CaptureRoads, GdiWithoutDuplication) {
  // Without a scripted capturer and with dxgi off, the thread reports why duplication is missing,
  // behind an err: prefix, and captures through GDI.
  auto t = f.mf->add_transform(FakeTransformSpec{});
  EncoderThread thread(f, monitor(false));
  with_gdi(thread);
  auto report = thread.start();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->capture_mode, "err:desktop duplication is not available");
  thread.next();
  thread.finish();
  // The first input is the GDI red, byte for byte.
  EXPECT_EQ(t->inputs().at(0).bytes, gdi_nv12);
}

TEST_F(CaptureRoads, StagingRepeatsThePictureAndSurvivesFailedAcquires) {
  auto t = f.mf->add_transform(FakeTransformSpec{});
  // A picture, nothing new, a device-removed error, a picture, then nothing for good.
  record->acquires = {true, false, std::unexpected(MediaError::message("D3D11 device removed: gone")), true};
  record->steady = false;
  EncoderThread thread(f, monitor(false));
  thread.services.capturers = capturer();
  with_gdi(thread);
  auto report = thread.start();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->capture_mode, "dupl");
  for (int i = 0; i < 5; ++i) thread.next();
  thread.finish();
  const auto inputs = t->inputs();
  // read_nv12 fills everything with luma, so duplicated pictures are easy to recognise.
  const Buf duplicated(64 * 64 * 3 / 2, record->luma);
  EXPECT_EQ(inputs[0].bytes, duplicated);
  EXPECT_EQ(inputs[1].bytes, duplicated);  // nothing new: the same picture again
  // A failed acquire: GDI through the GPU conversion, for this pass only.
  EXPECT_EQ(inputs[2].bytes, duplicated);
  // The pass after the failed acquire made exactly one upload.
  EXPECT_EQ(record->uploads, 1);
  EXPECT_EQ(inputs[3].bytes, duplicated);
  // 16 ms, the 60 fps interval truncated, while no picture exists; once one has arrived the
  // acquire does not wait.
  EXPECT_EQ(record->timeouts[0], 16u);
  EXPECT_EQ(record->timeouts[1], 0u);
  EXPECT_GE(record->timeouts.size(), 5u);
}

TEST_F(CaptureRoads, StagingWithoutAnyPictureWaitsForTheFirst) {
  auto t = f.mf->add_transform(FakeTransformSpec{});
  // Three empty acquires before the first picture, then nothing new for good.
  record->acquires = {false, false, false, true};
  record->steady = false;
  EncoderThread thread(f, monitor(false));
  thread.services.capturers = capturer();
  const auto start = f.clock.now();
  ASSERT_TRUE(thread.start());
  const auto first = thread.next();
  thread.next();
  thread.finish();
  // Three empty passes of 5 ms each; the first picture still has the first pts.
  EXPECT_EQ(first.pts, 16'666'666u);
  // Each empty pass costs at least 5 ms on the manual clock, so three come to 15 ms.
  EXPECT_GE(f.clock.now() - start, 15ms);
  // Every acquire waits 16 ms until the fourth brings the picture; the fifth, with a picture in
  // hand, waits 0.
  EXPECT_EQ((std::vector<std::uint32_t>(record->timeouts.begin(), record->timeouts.begin() + 5)),
            (std::vector<std::uint32_t>{16, 16, 16, 16, 0}));
  EXPECT_GE(t->inputs().size(), 2u);
}

TEST_F(CaptureRoads, ZeroCopyAndThenGdiForGood) {
  auto manager = velto::test::small_device_manager();
  // A d3d11_aware transform, dxgi on and a device manager from the capturer: the zero-copy path,
  // reported as d3d11_mft.
  auto t = f.mf->add_transform(FakeTransformSpec{.d3d11_aware = 1});
  // A picture, nothing new, then a removed device; steady stays true but is never reached.
  record->acquires = {true, false, std::unexpected(MediaError::message("D3D11 device removed: gone"))};
  EncoderThread thread(f, monitor(true));
  thread.services.capturers = capturer(manager);
  with_gdi(thread);
  auto report = thread.start();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->d3d11_mft);
  for (int i = 0; i < 4; ++i) thread.next();
  thread.finish();
  const auto inputs = t->inputs();
  ASSERT_GE(inputs.size(), 4u);
  // Zero copy hands the capturer's texture to the encoder.
  EXPECT_TRUE(inputs[0].texture);
  EXPECT_EQ(inputs[1].texture, inputs[0].texture);  // the newest texture again
  // The device is gone: GDI in memory from then on.
  EXPECT_FALSE(inputs[2].texture);
  EXPECT_EQ(inputs[2].bytes, gdi_nv12);
  EXPECT_EQ(inputs[3].bytes, gdi_nv12);
  // The capturer was dropped after the device error, and no acquire followed it: three in all.
  EXPECT_TRUE(record->dropped);
  EXPECT_EQ(record->timeouts.size(), 3u);
}

TEST_F(CaptureRoads, RejectedTextureMeansStagingForGood) {
  test::LogCapture log;
  auto manager = velto::test::small_device_manager();
  // The transform takes the manager but rejects texture input, so the first texture submission
  // fails and the thread falls back.
  auto t = f.mf->add_transform(FakeTransformSpec{.d3d11_aware = 1, .accepts_textures = false});
  EncoderThread thread(f, monitor(true));
  thread.services.capturers = capturer(manager);
  ASSERT_TRUE(thread.start());
  for (int i = 0; i < 3; ++i) thread.next();
  thread.finish();
  for (const auto& input : t->inputs()) {
    EXPECT_FALSE(input.texture);
    // Every recorded input is staging bytes read with read_nv12.
    EXPECT_EQ(input.bytes, Buf(64 * 64 * 3 / 2, record->luma));
  }
  EXPECT_EQ(log.messages(base::log::Level::Info, "velto_media::winenc"),
            (std::vector<std::string>{
                "WinMfEncoder: bound IMFDXGIDeviceManager (Zero-Copy D3D11 VRAM path active)",
                "Zero-copy D3D11 MFT input rejected (IMFTransform::ProcessInput: The input type is not supported for "
                "D3D device. (0xC00D6D76)); falling back to staging NV12"}));
  // The fifth ProcessMessage call unbinds the manager, and the transform is left without one.
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::ProcessMessage").at(4),
            "IMFTransform::ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, NULL)");
  EXPECT_FALSE(t->d3d_manager());
  // Only the rejected attempt made a surface buffer.
  EXPECT_EQ(f.mf->script().calls_named("MFCreateDXGISurfaceBuffer").size(), 1u);
}

// A shared window that gives no picture: the thread tells the pipeline
// why at every look, and before the first picture it sends nothing (the
// screen at the window's place is never grabbed instead); later it repeats
// the window's last picture.
TEST_F(CaptureRoads, AWindowWithoutPicturesIsToldAndNothingElseStandsIn) {
  auto t = f.mf->add_transform(FakeTransformSpec{});
  auto settings = FakeWinMf::settings();
  // The target is a window the desktop adds; the capturer reports it Hidden and gives no picture.
  settings.target = CaptureTarget::Window{desktop->add_window(platform::Rect{0, 0, 64, 64}, red)};
  record->gap = WindowGap::Hidden;
  record->steady = false;
  EncoderThread thread(f, settings);
  thread.services.capturers = capturer();
  with_gdi(thread);
  ASSERT_TRUE(thread.start());
  const auto& gap = *thread.in().window_gap;
  // Counts acquires under the record's mutex, since the encoder thread appends to timeouts.
  const auto looks = [&] {
    std::lock_guard lock(record->mutex);
    return record->timeouts.size();
  };
  // Nothing is sent while the window is hidden, so the wait for five looks runs on real time with
  // a 30 s limit instead of on the channel.
  for (const auto give_up = std::chrono::steady_clock::now() + 30s; looks() < 5;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::yield();
  }
  // The gap reaches the pipeline through the shared atomic, and GDI never stood in: no inputs, no
  // uploads.
  EXPECT_EQ(gap.load(), WindowGap::Hidden);
  EXPECT_TRUE(t->inputs().empty());
  EXPECT_EQ(record->uploads, 0);

  {
    // The window shows again: the next unit must come from the capturer, and the gap reads NoGap
    // by then.
    std::lock_guard lock(record->mutex);
    record->gap = WindowGap::NoGap;
    record->steady = true;
  }
  thread.next();
  EXPECT_EQ(gap.load(), WindowGap::NoGap);
  {
    std::lock_guard lock(record->mutex);
    // Closed, with nothing new from the capturer from here on.
    record->gap = WindowGap::Closed;
    record->steady = false;
  }
  // The window's last picture goes on, told as closed from its next look.
  for (const auto give_up = std::chrono::steady_clock::now() + 30s; gap.load() != WindowGap::Closed;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    // Receiving keeps the thread moving, since a full channel would hold it before its next look.
    thread.next();
  }
  thread.next();
  thread.finish();
  // Every picture sent, the repeats after closing included, came from read_nv12; the desktop's red
  // was never used.
  for (const auto& input : t->inputs()) EXPECT_EQ(input.bytes, Buf(64 * 64 * 3 / 2, record->luma));
  EXPECT_EQ(record->uploads, 0);
}

}  // namespace
}  // namespace velto::media
