// The video pipeline's start and stop: the clamp and the road chosen, the
// description of each road, the monitor check, the fall-back to SVT-AV1 and
// the failures of the encoder thread's start, and stops that are bounded and
// can be repeated. The transform road runs the linux x264 transform and the
// software road the SVT-AV1 library where it is installed; scripted encoder
// threads stand in where a thread must hang or end without a word.

#include "media/win_pipeline.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/linux/encoder_transforms.hpp"
#include "platform/linux/processor.hpp"
#include "platform/linux/startup.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::media {
namespace {

using namespace std::chrono_literals;
using platform::linux_backend::SoftwareH264;

// Two monitors, so Monitor{2} is out of range and Monitor{1} is 1280x1024 at 0 Hz. An empty
// registry gives no H.264 transform, which makes the transform road fail to find an encoder. The
// SVT-AV1 context has a null api, the system clock and sleeper, and 2 processors.
PipelineServices services_with(std::vector<SoftwareH264> registry = {SoftwareH264::X264}) {
  PipelineServices s;
  s.monitor_sizes = [] { return std::vector<MonitorSize>{{1920, 1080, 0}, {1280, 1024, 0}}; };
  s.win_mf.transforms = platform::linux_backend::make_encoder_transforms(std::move(registry));
  s.win_mf.timers = platform::linux_backend::make_timers();
  s.win_mf.com = platform::linux_backend::make_com();
  s.win_mf.mf_runtime = platform::linux_backend::make_mf_runtime();
  s.win_mf.processor = platform::linux_backend::make_processor();
  s.svtav1 = SvtAv1Context{
      .api = nullptr, .clock = &base::system_clock(), .sleeper = &base::system_sleeper(), .processors = 2};
  s.capture_sources = default_capture_sources();
  s.capture_env = default_capture_env();
  return s;
}

// 320x240 at 30 fps, 1000 kbps, gop 90. dxgi is asked for, but a test-pattern target turns it off
// in the plan.
EncodeSettings test_pattern(std::uint32_t w = 320, std::uint32_t h = 240) {
  return EncodeSettings{.target = CaptureTarget::TestPattern{},
                        .width = w,
                        .height = h,
                        .fps = 30,
                        .bitrate = 1000,
                        .gop = 90,
                        .dxgi = true,
                        .codec = VideoCodec::H264};
}

// The HEVC slot stays empty. AV1 is listed as available only when an AV1 backend is given.
MediaProbe probe_with(EncoderBackend h264, std::optional<EncoderBackend> av1 = std::nullopt) {
  MediaProbe p;
  p.encoders = {h264, std::nullopt, av1};
  if (av1) p.available.push_back(VideoCodec::Av1);
  return p;
}

// The values plan_win_mf is expected to produce from `in`.
struct ClampCase {
  const char* name;
  EncodeSettings in;
  std::uint32_t width, height, fps, bitrate, gop;
};
// gtest prints the case by its name rather than its bytes.
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }

class ClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampTest, Clamps) {
  const auto& c = GetParam();
  // An empty probe, so only the clamping is under test.
  const WinMfPlan plan = plan_win_mf(c.in, MediaProbe{});
  EXPECT_EQ(plan.settings.width, c.width);
  EXPECT_EQ(plan.settings.height, c.height);
  EXPECT_EQ(plan.settings.fps, c.fps);
  EXPECT_EQ(plan.settings.start_bitrate, c.bitrate);
  EXPECT_EQ(plan.settings.gop, c.gop);
}

EncodeSettings with(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps, std::uint32_t gop) {
  return EncodeSettings{
      .target = CaptureTarget::TestPattern{}, .width = w, .height = h, .fps = fps, .bitrate = kbps, .gop = gop};
}

// Width and height go down to even and are at least 64 (65 to 64, 1281x721 to 1280x720, a height
// of 63 alone up to 64). fps and gop are at least 1. Bitrate is at least 100 but is not made even
// (99 to 100, 101 kept).
INSTANTIATE_TEST_SUITE_P(Table, ClampTest,
                         ::testing::Values(ClampCase{"zero", with(0, 0, 0, 0, 0), 64, 64, 1, 100, 1},
                                           ClampCase{"at_64", with(64, 64, 30, 100, 90), 64, 64, 30, 100, 90},
                                           ClampCase{"odd_65", with(65, 65, 30, 101, 90), 64, 64, 30, 101, 90},
                                           ClampCase{"even_66", with(66, 66, 60, 6000, 180), 66, 66, 60, 6000, 180},
                                           ClampCase{"odd_1281", with(1281, 721, 30, 99, 1), 1280, 720, 30, 100, 1},
                                           ClampCase{"height_alone", with(1920, 63, 30, 8000, 90), 1920, 64, 30, 8000,
                                                     90}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlanCase {
  const char* name;
  EncodeSettings in;
  MediaProbe probe;
  VideoCodec codec;
  EncoderBackend encoder;
  bool dxgi;
  bool hardware;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, CodecBackendAndRoad) {
  const auto& c = GetParam();
  const WinMfPlan plan = plan_win_mf(c.in, c.probe);
  EXPECT_EQ(plan.settings.codec, c.codec);
  EXPECT_EQ(plan.encoder, c.encoder);
  EXPECT_EQ(plan.settings.dxgi, c.dxgi);
  EXPECT_EQ(plan.settings.hardware, c.hardware);
}

// Monitor 0 at 1920x1080; fps, bitrate and gop are left at their defaults.
EncodeSettings asking(VideoCodec codec, CaptureTarget target = CaptureTarget::Monitor{0}, bool dxgi = true) {
  return EncodeSettings{.target = target, .width = 1920, .height = 1080, .dxgi = dxgi, .codec = codec};
}

// AV1 without an AV1 backend drops to H.264 on the H.264 backend. HEVC is encoded as H.264 even
// with an AV1 backend. A MediaFoundation backend is not hardware. A test-pattern target turns dxgi
// off, and a window keeps an asked-for false.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanTest,
    ::testing::Values(
        PlanCase{"av1_without_backend", asking(VideoCodec::Av1), probe_with(EncoderBackend::Nvenc), VideoCodec::H264,
                 EncoderBackend::Nvenc, true, true},
        PlanCase{"av1_with_backend", asking(VideoCodec::Av1), probe_with(EncoderBackend::Qsv, EncoderBackend::Qsv),
                 VideoCodec::Av1, EncoderBackend::Qsv, true, true},
        PlanCase{"hevc_encodes_h264", asking(VideoCodec::Hevc), probe_with(EncoderBackend::Amf, EncoderBackend::Amf),
                 VideoCodec::H264, EncoderBackend::Amf, true, true},
        PlanCase{"plain_mf_is_software", asking(VideoCodec::H264), probe_with(EncoderBackend::MediaFoundation),
                 VideoCodec::H264, EncoderBackend::MediaFoundation, true, false},
        PlanCase{"test_pattern_no_zero_copy", asking(VideoCodec::H264, CaptureTarget::TestPattern{}),
                 probe_with(EncoderBackend::Nvenc), VideoCodec::H264, EncoderBackend::Nvenc, false, true},
        PlanCase{"window_keeps_dxgi_off", asking(VideoCodec::H264, CaptureTarget::Window{}, false),
                 probe_with(EncoderBackend::Nvenc), VideoCodec::H264, EncoderBackend::Nvenc, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// MediaFoundation on the linux x264 transform. AV1 is asked for with an empty probe and comes out
// as H.264. dxgi is off because the target is the test pattern, and the live bitrate starts at the
// 1000 asked for.
TEST(WinPipeline, TheTransformRoadEncodesTheTestPatternAndStopsTwice) {
  const auto services = services_with();
  EncodeSettings s = test_pattern();
  s.codec = VideoCodec::Av1;  // no AV1 backend: H.264
  auto started = WinPipeline::start(s, MediaProbe{}, services);
  ASSERT_TRUE(started) << started.error().message();
  VideoPipeline& pipeline = *started;
  ASSERT_TRUE(std::holds_alternative<VideoPipeline::MediaFoundation>(pipeline.form));
  EXPECT_EQ(pipeline.description(),
            "win_mft encoder=MediaFoundation codec=H.264 width=320 height=240 fps=30 bitrate=1000 gop=90 "
            "dxgi=testsrc d3d11_mft=false");
  EXPECT_EQ(pipeline.codec(), VideoCodec::H264);
  EXPECT_EQ(pipeline.handle().capture, CaptureBackend::TestSrc);
  EXPECT_EQ(pipeline.handle().encoder, EncoderBackend::MediaFoundation);
  EXPECT_FALSE(pipeline.handle().dxgi);
  EXPECT_EQ(pipeline.bitrate()->load(), 1000u);

  auto units = pipeline.take_units();
  ASSERT_TRUE(units);
  // The first unit must arrive within 20 s and be a keyframe.
  auto first = units->recv_for(20s);
  ASSERT_TRUE(first) << "no access unit";
  EXPECT_TRUE(first->keyframe);
  EXPECT_FALSE(first->data.empty());

  // Sets the stop flag and joins the worker; the second call finds nothing joinable.
  stop_video_pipeline_now(pipeline);
  EXPECT_TRUE(pipeline.stop()->load());
  EXPECT_FALSE(pipeline.handle().worker.joinable());
  stop_video_pipeline_now(pipeline);  // nothing left to do
  // With the sender gone the pacer drains and closes the channel.
  for (;;) {
    auto rest = units->recv_for(20s);
    if (!rest) {
      EXPECT_EQ(rest.error(), base::RecvTimeoutError::Closed);
      break;
    }
  }
}

// Two cases: software forced with an empty probe, and a probe naming SvtAv1 as the H.264 backend.
// Both take the SvtAv1 form and encode AV1, although H.264 was asked for.
TEST(WinPipeline, TheSoftwareRoadWhenForcedOrChosenByTheProbe) {
  if (svtav1_api() == nullptr) GTEST_SKIP() << "no SVT-AV1 library";
  const auto services = services_with();
  EncodeSettings forced = test_pattern();
  forced.force_software = true;
  for (const auto& [settings, probe] :
       {std::pair{forced, MediaProbe{}}, std::pair{test_pattern(), probe_with(EncoderBackend::SvtAv1)}}) {
    auto started = WinPipeline::start(settings, probe, services);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(std::holds_alternative<VideoPipeline::SvtAv1>(started->form));
    EXPECT_EQ(started->description(),
              "svtav1_ffi width=320 height=240 fps=30 bitrate=1000 gop=90 rtc=1 preset=13 rc=cbr "
              "pred-struct=low-delay");
    EXPECT_EQ(started->codec(), VideoCodec::Av1);
    stop_video_pipeline_now(*started);
    stop_video_pipeline_now(*started);
    EXPECT_FALSE(started->handle().worker.joinable());
  }
}

// Monitor 2 of two fails with the same text whether or not software is forced.
TEST(WinPipeline, AMonitorThatIsGoneFailsOnEitherRoad) {
  const auto services = services_with();
  for (const bool software : {false, true}) {
    EncodeSettings s = test_pattern();
    s.target = CaptureTarget::Monitor{2};
    s.force_software = software;
    auto started = WinPipeline::start(s, MediaProbe{}, services);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "monitor 2 is no longer connected");
  }
}

// An encoder thread scripted by the test, in place of velto-win-mf.
using EncoderBody = std::function<void(WinMfThreadInputs)>;
// Swaps in a spawn_encoder that runs `body` on a thread named velto-win-mf. A failed thread spawn
// becomes a MediaError carrying the spawn error's text.
PipelineServices scripted(EncoderBody body) {
  PipelineServices s = services_with();
  s.spawn_encoder = [body = std::move(body)](WinMfThreadInputs in,
                                             WinMfServices) -> std::expected<base::JoinHandle, MediaError> {
    auto thread = base::spawn_thread("velto-win-mf", [body, in = std::move(in)]() mutable { body(std::move(in)); });
    if (!thread) return std::unexpected(MediaError::message(thread.error().message()));
    return base::JoinHandle(std::move(*thread));
  };
  return s;
}

// The scripted thread reports failure. With no SVT-AV1 library there is no fall-back, so that text
// is returned as is. The debug log names monitor #1 with the sizes from services_with.
TEST(WinPipeline, TheMonitorIsLoggedBeforeTheEncoderStarts) {
  test::LogCapture log;
  PipelineServices s = scripted(
      [](WinMfThreadInputs in) { in.init_report.send(std::unexpected(MediaError::message("scripted failure"))); });
  s.svtav1_library = [] { return nullptr; };
  EncodeSettings settings = test_pattern();
  settings.target = CaptureTarget::Monitor{1};
  auto started = WinPipeline::start(settings, MediaProbe{}, s);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "scripted failure");
  EXPECT_EQ(log.messages(velto::base::log::Level::Debug, "velto_media::winenc"),
            (std::vector<std::string>{"WinPipeline targeting monitor #1 (1280x1024 @ 0Hz)"}));
}

// An empty registry makes the transform road fail. The SVT-AV1 road then starts with the raw
// 321x241 request and clamps it to 320x240 itself. The fall-back is logged as one warning.
TEST(WinPipeline, AFailedEncoderFallsBackToSvtAv1WithTheSettingsAsAsked) {
  if (svtav1_api() == nullptr) GTEST_SKIP() << "no SVT-AV1 library";
  test::LogCapture log;
  auto services = services_with({});  // no transform at all
  EncodeSettings s = test_pattern(321, 241);
  auto started = WinPipeline::start(s, MediaProbe{}, services);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(std::holds_alternative<VideoPipeline::SvtAv1>(started->form));
  EXPECT_EQ(started->codec(), VideoCodec::Av1);
  // The software road clamped the raw request itself.
  EXPECT_EQ(started->description(),
            "svtav1_ffi width=320 height=240 fps=30 bitrate=1000 gop=90 rtc=1 preset=13 rc=cbr pred-struct=low-delay");
  EXPECT_EQ(log.messages(velto::base::log::Level::Warn, "velto_media::winenc"),
            (std::vector<std::string>{"WinMfEncoder init failed (no matching MediaFoundation video encoder MFT "
                                      "found); falling back to SVT-AV1"}));
  auto units = started->take_units();
  ASSERT_TRUE(units);
  auto unit = units->recv_for(20s);
  ASSERT_TRUE(unit) << "no access unit";
  EXPECT_TRUE(unit->keyframe);
  stop_video_pipeline_now(*started);
}

// Without the library, the transform road's own error is returned verbatim.
TEST(WinPipeline, AFailedEncoderWithoutTheLibraryReportsItsError) {
  auto services = services_with({});
  services.svtav1_library = [] { return nullptr; };
  auto started = WinPipeline::start(test_pattern(), MediaProbe{}, services);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no matching MediaFoundation video encoder MFT found");
}

// The thread ends without sending on init_report. Start still fails with the timeout text long
// before the one-hour timeout, as the 30 min bound shows.
TEST(WinPipeline, AnEncoderThreadThatEndsWithoutAReportFailsAtOnce) {
  auto services = scripted([](WinMfThreadInputs) {});
  services.init_timeout = 1h;
  const auto began = std::chrono::steady_clock::now();
  auto started = WinPipeline::start(test_pattern(), MediaProbe{}, services);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "WinMfEncoder init timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30min);
}

// The thread spins until stop is set; after the 50 ms timeout, start sets it, and the promise
// shows the thread saw it.
TEST(WinPipeline, AnEncoderThatNeverReportsIsToldToStop) {
  // Shared with the thread, which is let go and may outlive the test's frame.
  auto saw_stop = std::make_shared<std::promise<void>>();
  auto services = scripted([saw_stop](WinMfThreadInputs in) {
    while (!in.stop->load()) std::this_thread::sleep_for(1ms);
    saw_stop->set_value();
  });
  services.init_timeout = 50ms;
  auto started = WinPipeline::start(test_pattern(), MediaProbe{}, services);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "WinMfEncoder init timed out");
  EXPECT_EQ(saw_stop->get_future().wait_for(20s), std::future_status::ready);
}

// An encoder that reports a good start and then hangs, deaf to `stop`,
// until the test lets it go.
class StuckEncoder : public ::testing::Test {
 protected:
  // The latch holds the thread after its report; the promise tells the fixture it has finished.
  struct Gate {
    std::latch release{1};
    std::promise<void> ended;
  };
  // Releases the thread and waits for it, so no scripted thread is still running once the fixture
  // is gone.
  ~StuckEncoder() override {
    gate->release.count_down();
    gate->ended.get_future().wait();
  }
  PipelineServices services() {
    // The thread keeps the gate: it may still be in set_value when the test ends.
    return scripted([gate = gate](WinMfThreadInputs in) {
      // A successful start report, after which start returns a pipeline while the thread stays
      // blocked.
      in.init_report.send(EncoderStarted{"testsrc", false});
      gate->release.wait();
      gate->ended.set_value();
    });
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// Each stop is bounded at 100 ms. The first gives up on the stuck thread, logs it once and drops
// the handle, so the second finds nothing to wait for and logs nothing.
TEST_F(StuckEncoder, DoesNotHoldTheStopBeyondItsBound) {
  test::LogCapture log;
  auto started = WinPipeline::start(test_pattern(), MediaProbe{}, services());
  ASSERT_TRUE(started) << started.error().message();
  stop_video_pipeline_now(*started, 100ms);
  EXPECT_TRUE(log.contains("velto-win-mf did not end in time; left running"));
  EXPECT_FALSE(started->handle().worker.joinable());
  stop_video_pipeline_now(*started, 100ms);
  EXPECT_EQ(log.count("did not end in time"), 1u);
}

// As the engine does it: the start and two stops awaited, the blocking
// parts on the pool. The text of the start's error, or the description.
boost::asio::awaitable<std::string> start_and_stop_twice(boost::asio::any_io_executor pool, EncodeSettings settings,
                                                         std::shared_ptr<const PipelineServices> services) {
  const MediaProbe probe;  // not a temporary inside co_await (g++ 12)
  // Runs the blocking start on the pool; a failed start yields its error text.
  auto started = co_await spawn_video_pipeline(pool, settings, probe, services);
  if (!started) co_return started.error().message();
  co_await stop_video_pipeline(pool, *started, std::chrono::milliseconds(100));
  co_await stop_video_pipeline(pool, *started, std::chrono::milliseconds(100));
  std::string description = started->description();
  co_return description;
}

std::string run_on_io(std::shared_ptr<const PipelineServices> services, EncodeSettings settings = test_pattern()) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  auto done = boost::asio::co_spawn(io, start_and_stop_twice(pool.get_executor(), settings, std::move(services)),
                                    boost::asio::use_future);
  io.run();
  pool.join();
  return done.get();
}

// The awaited stops are bounded too, and the description is still the one the pipeline started
// with.
TEST_F(StuckEncoder, NorTheEnginesAwaitedStop) {
  EXPECT_EQ(run_on_io(std::make_shared<const PipelineServices>(services())),
            "win_mft encoder=MediaFoundation codec=H.264 width=320 height=240 fps=30 bitrate=1000 gop=90 dxgi=testsrc "
            "d3d11_mft=false");
}

// A monitor target makes start read monitor_sizes, which throws here. The exception comes back as
// an error text prefixed with "video pipeline spawn task: ".
TEST(SpawnVideoPipeline, AStartThatEndsAbnormallyIsAnError) {
  auto services = std::make_shared<PipelineServices>(services_with());
  services->monitor_sizes = []() -> std::vector<MonitorSize> { throw std::runtime_error("boom"); };
  EncodeSettings s = test_pattern();
  s.target = CaptureTarget::Monitor{0};
  EXPECT_EQ(run_on_io(services, s), "video pipeline spawn task: boom");
}

}  // namespace
}  // namespace velto::media
