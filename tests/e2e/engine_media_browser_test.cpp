// The engine assembled as the program assembles it (its real viewers and
// its real video and sound pipelines) sharing a test X display on which
// something moves, with a tone playing into a test PulseAudio server's
// sink, to headless Chromium viewers of the development server's page.
// What the browser decodes is what the program's own roads encode and its
// own fan-out sends: H.264 from the encoder transforms, AV1 from SVT-AV1,
// the AV1 that a session negotiated for H.264 falls back to, and a viewer
// whose writes stall while another keeps watching. The program's own join
// tone stays out of what the viewers hear.
// Everything runs in a loopback-only namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/sfx.hpp"
#include "platform/linux/encoder_transforms.hpp"
#include "platform/sound.hpp"
#include "tests/e2e/media_rig.hpp"
#include "tests/e2e/test_pattern_probe.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
// Xlib's macros last.
#include "tests/support/x_painter.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using velto::test::json_member;
using velto::test::reply_ok;

// A square that crosses the screen and changes colour, so that every frame
// captured differs from the one before.
class MovingSquare {
 public:
  explicit MovingSquare(const std::string& display)
      : thread_([display](std::stop_token stop) {
          velto::test::XPainter painter(display);
          painter.fill(0, 0, 1280, 720, 0x203040);
          const auto square = painter.window(0, 200, 240, 240, 0xd04020);
          for (std::uint32_t step = 0; !stop.stop_requested(); ++step) {
            painter.move(square, static_cast<int>(step * 8 % 1040), static_cast<int>(200 + step * 3 % 240));
            painter.repaint(square, 0x400000u + (step * 0x010203u & 0xffffffu));
            std::this_thread::sleep_for(20ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// A write gate that holds every write of one viewer, while `on`, for
// longer than the sender's budget.
struct Stall {
  std::atomic<bool> on{true};
};

boost::asio::awaitable<std::expected<void, base::Error>> stalled_write(std::shared_ptr<Stall> stall) {
  if (stall->on) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return std::expected<void, base::Error>{};
}

// One browser, one server, one display and one sound server for every scenario.
class EngineMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new velto::test::MediaRig("1280x720x24");
    square_ = new MovingSquare(rig_->xvfb->display());
  }
  static void TearDownTestSuite() {
    delete square_;
    delete rig_;
    square_ = nullptr;
    rig_ = nullptr;
  }

  void SetUp() override {
    pages.emplace(*rig_->browser, rig_->server->url());
    rig_->play_tone(tone);
  }

  void TearDown() override {
    pages.reset();
    harness.reset();
    tone.reset();
  }

  // The program's engine over the test display, on the real clock, with
  // its pipelines as `pipelines` has them; started on the primary monitor.
  void start(media::PipelineServices pipelines, bool force_software = false) {
    peers = rig_->make_engine(harness, std::move(pipelines));
    ASSERT_TRUE(peers);
    harness->send(EngineCommand::Start{rig_->start_params(room, force_software)});
    harness->next_of<EngineEvent::Joined>(60s);
  }
  // Whether the engine has told the window `prefix…`, or does so within a minute.
  bool logged(std::string_view prefix) { return harness->seen_or_next_log(prefix, 60s).starts_with(prefix); }
  static media::PipelineServices program_pipelines() { return rig_->program_pipelines(); }

  void open_viewer(const std::string& id) { ASSERT_NO_FATAL_FAILURE(pages->open(id, room)); }
  std::string wait(const std::string& id, const std::string& until) { return pages->wait(id, until, 90s); }
  double number(const std::string& id, const std::string& expression) { return pages->number(id, expression); }
  std::string text(const std::string& id, const std::string& expression) { return pages->text(id, expression); }
  void expect_decoding(const std::string& id, int more) { pages->expect_decoding(id, more, 90s); }
  // The telemetry rows the server has of `code`, read through a page of its origin.
  std::vector<std::string> telemetry(const std::string& page, const std::string& code) {
    const auto joined = pages
                            ->eval(page, fmt::format("fetch('/_control/telemetry?room={}').then(r => r.json())"
                                                     ".then(j => j.rows.filter(r => r.event === '{}')"
                                                     ".map(r => r.fingerprint).join(' '))",
                                                     room, code))
                            .value_or("\"\"");
    std::vector<std::string> out;
    const auto inner = velto::test::ViewerPages::unquote(joined);
    for (std::size_t at = 0; at < inner.size();) {
      const auto end = std::min(inner.find(' ', at), inner.size());
      out.push_back(inner.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Waits until the server has at least `count` rows of `code`; the rows then.
  std::vector<std::string> telemetry_at_least(const std::string& page, const std::string& code, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    auto rows = telemetry(page, code);
    while (rows.size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(500ms);
      rows = telemetry(page, code);
    }
    return rows;
  }

  static velto::test::MediaRig* rig_;
  static MovingSquare* square_;

  // A room of its own, so that the server's rows are this scenario's.
  const core::RoomCode room = core::RoomCode::random();
  velto::test::LogCapture log{"velto_rtc=info,velto_media=info", std::getenv("VELTO_TEST_ECHO") != nullptr};
  std::optional<velto::test::DetachedProcess> tone;
  std::shared_ptr<ViewerPeers> peers;
  std::optional<test::EngineHarness> harness;
  std::optional<velto::test::ViewerPages> pages;
};

velto::test::MediaRig* EngineMedia::rig_ = nullptr;
MovingSquare* EngineMedia::square_ = nullptr;

// Which H.264 transform the machine registers first is the one the
// transform road takes.
struct TransformCase {
  const char* name;
  platform::linux_backend::SoftwareH264 transform;
  const char* sps_profile;  // the first key frame's profile_idc, as hex
};

class TransformRoad : public EngineMedia, public ::testing::WithParamInterface<TransformCase> {};

TEST_P(TransformRoad, ChromiumDecodesItWithSoundAndALateViewerStartsFromAKeyFrame) {
  auto pipelines = program_pipelines();
  pipelines.win_mf.transforms = platform::linux_backend::make_encoder_transforms({GetParam().transform});
  ASSERT_NO_FATAL_FAILURE(start(std::move(pipelines)));
  const auto started = harness->seen_or_next_log("encode started", 60s);
  EXPECT_EQ(started, fmt::format("encode started {} {} / {}", media::EncoderBackend::MediaFoundation,
                                 media::VideoCodec::H264, media::CaptureBackend::Dda));
  EXPECT_TRUE(logged("audio started ")) << "the sound starts";

  open_viewer("v1");
  const auto up = wait("v1", "s.connection === 'connected' && s.video && s.video.frames_decoded >= 30");
  ASSERT_TRUE(reply_ok(up)) << up;
  EXPECT_EQ(text("v1", "s.video.codec"), "H264");
  // Main is offered first, and Chromium takes it whatever profile the transform encodes.
  EXPECT_NE(text("v1", "s.video.fmtp").find("profile-level-id=4d"), std::string::npos) << text("v1", "s.video.fmtp");
  EXPECT_EQ(number("v1", "s.video.frame_width"), 1280);
  EXPECT_EQ(number("v1", "s.video.frame_height"), 720);

  // The tone is heard: the viewer's audio energy grows.
  const auto energy = number("v1", "s.audio && s.audio.total_audio_energy");
  const auto heard = wait("v1", fmt::format("s.audio && s.audio.audio_level > 0.05 && "
                                            "s.audio.total_audio_energy > {} + 0.02",
                                            energy));
  EXPECT_TRUE(reply_ok(heard)) << heard;
  EXPECT_EQ(text("v1", "s.audio.codec"), "opus");

  // A second viewer joins mid-stream: its first frame is a key frame that
  // carries the parameter sets, and it decodes while the first goes on.
  open_viewer("v2");
  const auto second = wait("v2",
                           "s.connection === 'connected' && s.video && s.video.key_frames_decoded >= 1 && "
                           "s.video.frames_decoded >= 30");
  EXPECT_TRUE(reply_ok(second)) << second;
  EXPECT_EQ(text("v2", "s.video.codec"), "H264");
  expect_decoding("v1", 30);

  // The first key frame's fingerprint names the profile the transform encodes.
  const auto keys = telemetry_at_least("v1", "encode_key", 1);
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(keys.front().starts_with(fmt::format("encode_key:sps:{}", GetParam().sps_profile))) << keys.front();
  EXPECT_EQ(log.count("switching the session"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transforms, TransformRoad,
                         ::testing::Values(TransformCase{"X264Main", platform::linux_backend::SoftwareH264::X264, "4d"},
                                           TransformCase{"OpenH264ConstrainedBaseline",
                                                         platform::linux_backend::SoftwareH264::OpenH264, "42"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The encoder choice "CPU": the session is AV1 from the start, encoded by SVT-AV1.
TEST_F(EngineMedia, TheSoftwareRoadSendsAv1ThatChromiumDecodes) {
  ASSERT_NO_FATAL_FAILURE(start(program_pipelines(), /*force_software=*/true));
  const auto started = harness->seen_or_next_log("encode started", 60s);
  EXPECT_EQ(started, fmt::format("encode started {} {} / {}", media::EncoderBackend::SvtAv1, media::VideoCodec::Av1,
                                 media::CaptureBackend::Dda));
  open_viewer("v1");
  const auto up = wait("v1", "s.connection === 'connected' && s.video && s.video.frames_decoded >= 30");
  ASSERT_TRUE(reply_ok(up)) << up;
  EXPECT_EQ(text("v1", "s.video.codec"), "AV1");
  EXPECT_EQ(number("v1", "s.video.frame_width"), 1280);
  expect_decoding("v1", 60);
  EXPECT_EQ(log.count("switching the session"), 0u);
}

// The test picture at 1080p on the software road: every picture Chromium
// presents is the test picture, block by block, also across a forced key
// frame and a new bit rate, each of which moves the stream to another
// encoder instance.
TEST_F(EngineMedia, OnTheSoftwareRoadChromiumPresentsTheTestPictureAsSent) {
  peers = rig_->make_engine(harness, program_pipelines());
  ASSERT_TRUE(peers);
  auto params = rig_->start_params(room, /*force_software=*/true);
  params.use_test_source = true;
  params.width = 1920;
  params.height = 1080;
  harness->send(EngineCommand::Start{params});
  harness->next_of<EngineEvent::Joined>(60s);
  EXPECT_EQ(harness->seen_or_next_log("encode started", 60s),
            fmt::format("encode started {} {} / {}", media::EncoderBackend::SvtAv1, media::VideoCodec::Av1,
                        media::CaptureBackend::TestSrc));
  // Coding noise keeps every block within 4 levels of the picture sent; a
  // block left from an older picture, or a streak, goes far beyond 10.
  ASSERT_NO_FATAL_FAILURE(pages->open("v1", room, velto::test::test_pattern_probe(1920, 1080, 10)));
  const auto up = wait("v1", "s.connection === 'connected' && s.video && window.__pattern.checked >= 30");
  ASSERT_TRUE(reply_ok(up)) << up;
  // Pictures checked after a key frame that followed `change`.
  auto checked_across = [&](const std::function<void()>& change) {
    const auto keys = number("v1", "s.video.key_frames_decoded");
    const auto checked = number("v1", "window.__pattern.checked");
    change();
    const auto after = wait(
        "v1", fmt::format("s.video.key_frames_decoded > {} && window.__pattern.checked >= {}", keys, checked + 60));
    EXPECT_TRUE(reply_ok(after)) << after;
  };
  checked_across([&] { harness->on_engine([](Engine& e) { e.media.force_idr(e, "test"); }); });
  checked_across([&] {
    harness->send(EngineCommand::ApplySettings{QualitySettings{.width = 1920,
                                                               .height = 1080,
                                                               .fps = 30,
                                                               .kbps = 4000,
                                                               .codec = media::VideoCodec::Av1,
                                                               .force_software = true}});
    EXPECT_TRUE(logged("configuração aplicada"));
    // Retargeted in place: the running encoder moves to an instance at the new rate.
    EXPECT_EQ(harness->on_engine([](Engine& e) { return e.encoder_kbps; }), 4000u);
  });

  const auto probe = pages->eval("v1", "JSON.stringify(window.__pattern)").value_or("?");
  EXPECT_EQ(number("v1", "window.__pattern.broken"), 0) << probe;
  EXPECT_EQ(number("v1", "window.__pattern.unreadable"), 0) << probe;
  EXPECT_EQ(text("v1", "window.__pattern.error"), "") << probe;
}

// A machine whose transform road fails: the H.264 session's pipeline falls
// back to SVT-AV1, the session follows it to AV1, and Chromium decodes it;
// again after a settings change asks for H.264 while a viewer watches.
TEST_F(EngineMedia, WithoutAnEncoderTransformTheH264SessionBecomesAv1) {
  velto::test::ScopedEnv no_mft(platform::linux_backend::no_mft_switch.data(), "1");
  ASSERT_NO_FATAL_FAILURE(start(program_pipelines()));
  EXPECT_TRUE(log.wait_for("; falling back to SVT-AV1", 60s));
  const auto switched = fmt::format("pipeline encodes {}, session negotiated {}: switching the session to {}",
                                    media::VideoCodec::Av1, media::VideoCodec::H264, media::VideoCodec::Av1);
  ASSERT_TRUE(log.wait_for(switched, 60s));
  EXPECT_EQ(harness->on_engine([](Engine& e) { return e.codec; }), media::VideoCodec::Av1);

  open_viewer("v1");
  const auto up = wait("v1", "s.connection === 'connected' && s.video && s.video.frames_decoded >= 30");
  ASSERT_TRUE(reply_ok(up)) << up;
  EXPECT_EQ(text("v1", "s.video.codec"), "AV1");

  // The window applies H.264 again (a new fps): the viewer is offered H.264,
  // the restarted pipeline falls back again, and the session and the viewer
  // are switched back to AV1 while the viewer stays.
  const auto offers = number("v1", "s.offers");
  harness->send(EngineCommand::ApplySettings{
      QualitySettings{.width = 1280, .height = 720, .fps = 25, .kbps = 8000, .codec = media::VideoCodec::H264}});
  const auto again = wait("v1", fmt::format("s.offers > {} && s.connection === 'connected' && s.video && "
                                            "s.video.codec === 'AV1' && s.video.frames_decoded >= 30",
                                            offers));
  EXPECT_TRUE(reply_ok(again)) << again;
  EXPECT_EQ(log.count(switched), 2u);
  EXPECT_EQ(harness->on_engine([](Engine& e) { return e.codec; }), media::VideoCodec::Av1);
}

// One viewer's writes stall: its sender warns once, the encode loop reports
// one "rtp_fail", the other viewer keeps decoding, and once the writes flow
// again the slow one decodes from its next key frame.
TEST_F(EngineMedia, ASlowViewerIsReportedOnceAndCatchesUpFromItsNextKeyFrame) {
  ASSERT_NO_FATAL_FAILURE(start(program_pipelines()));
  open_viewer("fast");
  open_viewer("slow");
  for (const auto& page : {"fast", "slow"}) {
    const auto up = wait(page, "s.connection === 'connected' && s.video && s.video.frames_decoded >= 30");
    ASSERT_TRUE(reply_ok(up)) << up;
  }
  const auto slow = pages->peer_id("slow");
  auto stall = std::make_shared<Stall>();
  harness->on_engine([&](Engine&) {
    peers->find(slow)->video_out->write_gate = [stall](const VideoFrame&) { return stalled_write(stall); };
  });

  EXPECT_TRUE(log.wait_for("rtp write over 1s; peer is slow", 60s));
  EXPECT_EQ(telemetry_at_least("fast", "rtp_fail", 1).size(), 1u);
  expect_decoding("fast", 60);

  const auto keys = number("slow", "s.video.key_frames_decoded");
  const auto frames = number("slow", "s.video.frames_decoded");
  stall->on = false;
  const auto back =
      wait("slow", fmt::format("s.video.key_frames_decoded > {} && s.video.frames_decoded >= {}", keys, frames + 60));
  EXPECT_TRUE(reply_ok(back)) << back;
  expect_decoding("fast", 30);

  EXPECT_EQ(log.count("peer is slow"), 1u);
  EXPECT_EQ(telemetry("fast", "rtp_fail").size(), 1u);
}

// The sound the viewer receives, analysed in its page: per block of 1024
// samples (Hann window), the amplitude at the frequencies the join tone
// sweeps through (740 Hz up to about 1220 Hz as heard) and at a marker's
// 2500 Hz; each counts the onsets, blocks where it is heard after one where
// it was not, and `blocks` the blocks analysed. The rig's 440 Hz tone plays
// throughout.
constexpr std::string_view band_onsets = R"js((() => {
  const bands = { join: 0, marker: 0, blocks: 0 };
  window.veltoBands = bands;
  const amplitude = (x, f, rate) => {
    const c = 2 * Math.cos(2 * Math.PI * f / rate);
    let s1 = 0, s2 = 0, weight = 0;
    for (let i = 0; i < x.length; ++i) {
      const w = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / (x.length - 1));
      weight += w;
      const s0 = w * x[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return 2 * Math.sqrt(Math.max(s1 * s1 + s2 * s2 - c * s1 * s2, 0)) / weight;
  };
  let was = { join: false, marker: false };
  const addTrack = MediaStream.prototype.addTrack;
  MediaStream.prototype.addTrack = function (track) {
    addTrack.call(this, track);
    if (track.kind !== 'audio' || bands.listening) return;
    bands.listening = true;
    const context = new AudioContext();
    const source = context.createMediaStreamSource(new MediaStream([track]));
    const processor = context.createScriptProcessor(1024, 1, 1);
    processor.onaudioprocess = (e) => {
      const x = e.inputBuffer.getChannelData(0);
      let join = 0;
      for (let f = 760; f <= 1200; f += 40) join = Math.max(join, amplitude(x, f, context.sampleRate));
      bands.blocks += 1;
      const now = { join: join > 0.03, marker: amplitude(x, 2500, context.sampleRate) > 0.03 };
      for (const k of ['join', 'marker']) {
        if (now[k] && !was[k]) bands[k] += 1;
      }
      was = now;
    };
    source.connect(processor);
    processor.connect(context.destination);
    context.resume().catch(() => {});
  };
})();)js";

TEST_F(EngineMedia, TheProgramsOwnJoinToneDoesNotReachTheViewers) {
  ASSERT_NO_FATAL_FAILURE(start(program_pipelines()));
  EXPECT_TRUE(logged("audio started ")) << "the sound starts";
  ASSERT_NO_FATAL_FAILURE(pages->open("v1", room, band_onsets));
  const auto up = wait("v1", "s.connection === 'connected' && s.audio && s.audio.audio_level > 0.05");
  ASSERT_TRUE(reply_ok(up)) << up << " (another program's tone is heard)";
  // The page's analysis runs before anything short is played.
  const auto listening = wait("v1", "window.veltoBands.blocks >= 20");
  ASSERT_TRUE(reply_ok(listening)) << listening;

  const auto folder = rig_->pulse->folder();
  const auto join_wav = folder / "join.wav";
  {
    const auto bytes = app::tone_wav(740.0f, 980.0f, 0.09f);
    std::ofstream(join_wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const auto marker_wav = folder / "marker.wav";
  velto::test::write_tone_wav(marker_wav, 2500, 0.25, 0.3);
  // A player that runs to its end.
  const auto play_through = [&](const std::filesystem::path& wav) {
    std::optional<velto::test::DetachedProcess> player;
    rig_->play(player, wav);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (player->running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  };

  // The same tone from another program reaches the viewer: the page hears
  // it (a few tries: a 90 ms sound right after the share's start may come
  // before the page's analysis has settled).
  bool seen = false;
  for (int attempt = 0; attempt < 6 && !seen; ++attempt) {
    play_through(join_wav);
    seen = reply_ok(pages->wait("v1", "window.veltoBands.join >= 1", 10s));
  }
  ASSERT_TRUE(seen) << "another program's join tone never reached the page";
  // Whatever played before the marker has reached the page once the marker has.
  play_through(marker_wav);
  const auto first_marker = wait("v1", "window.veltoBands.marker >= 1");
  ASSERT_TRUE(reply_ok(first_marker)) << first_marker;
  const auto joins = number("v1", "window.veltoBands.join");
  const auto markers = number("v1", "window.veltoBands.marker");

  // The program's own join tone, three times, by its sound player in this process.
  const auto player = platform::system_sound_player();
  for (int i = 0; i < 3; ++i) app::synth_tone(*player, 740.0f, 980.0f, 0.09f);
  play_through(marker_wav);
  const auto second_marker = wait("v1", fmt::format("window.veltoBands.marker > {}", markers));
  ASSERT_TRUE(reply_ok(second_marker)) << second_marker;
  EXPECT_EQ(number("v1", "window.veltoBands.join"), joins) << "the program's own tone reached the viewer";
}

}  // namespace
}  // namespace velto::rtc::engine
