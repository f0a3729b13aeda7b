// The media control inside the running engine, with stand-in pipelines and
// the manual clock: a start and its install, the test-pattern fallback,
// results that come too late, the restart budget, the sound switch, and
// the H.264 profile check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "rtc/engine/encode_loop.hpp"
#include "rtc/engine/pipeline.hpp"
#include "tests/rtc/engine/engine_harness.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;

// Builds a MediaFoundation-style pipeline with fresh shared state and a 24-slot access-unit
// channel. Its sender is parked in `unit_sender` and its receiver is stored as `units`. The
// description is what the `encode_args` row reports; the caller picks the capture backend.
media::VideoPipeline stand_in_pipeline(media::CaptureBackend capture) {
  media::VideoPipeline::MediaFoundation mf;
  mf.description = "win_mft encoder=OpenH264 codec=H.264";
  mf.stop = std::make_shared<std::atomic<bool>>(false);
  mf.keyframe_request = std::make_shared<std::atomic<bool>>(false);
  mf.bitrate = std::make_shared<std::atomic<std::uint32_t>>(0);
  mf.unit_sender = std::make_shared<media::Guarded<std::optional<media::UnitSender>>>();
  mf.frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  mf.bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  mf.status = std::make_shared<media::Guarded<std::string>>();
  mf.encoder = media::EncoderBackend::OpenH264;
  mf.capture = capture;
  auto [tx, rx] = base::make_channel<media::AccessUnit>(24);
  mf.unit_sender->value = std::move(tx);
  mf.units = std::move(rx);
  return media::VideoPipeline(std::move(mf));
}

// What the capture tasks are given, and what they get back.
struct Script {
  std::mutex mutex;
  // Each start pops one entry; a string fails that start with its text, and a `nullopt` or an
  // empty deque lets the start build a pipeline.
  std::deque<std::optional<std::string>> failures;  // nullopt: a pipeline on DDA
  // One entry per start, in call order, so `at(0)` is the first start's settings.
  std::vector<media::EncodeSettings> settings;
  // Counts calls to `stop_video`, whether for a replaced pipeline or a late result.
  std::atomic<int> stops{0};
  media::SharedWindowGap window_gap = media::make_window_gap();  // of every pipeline on a window
};

struct MediaHarness {
  // `configure` may override any start or switch before the control is built from `starts`.
  explicit MediaHarness(std::function<void(PipelineStarts&)> configure = {}) {
    PipelineStarts starts;
    // Captures the shared script by value so that the coroutine keeps it alive for as long as it
    // runs.
    starts.spawn_video = [s = script](boost::asio::any_io_executor, media::EncodeSettings settings, media::MediaProbe)
        -> boost::asio::awaitable<std::expected<media::VideoPipeline, media::MediaError>> {
      std::optional<std::string> failure;
      {
        std::lock_guard lock(s->mutex);
        s->settings.push_back(settings);
        if (!s->failures.empty()) {
          failure = s->failures.front();
          s->failures.pop_front();
        }
      }
      // A queued failure text becomes the `MediaError` for this start.
      if (failure) co_return std::unexpected(media::MediaError::message(*failure));
      auto pipeline = stand_in_pipeline(settings.target.is_test_pattern() ? media::CaptureBackend::TestSrc
                                                                          : media::CaptureBackend::Dda);
      // Only pipelines on a window get the script's gap cell, so the test can store gap values
      // that the pipeline's poll reads.
      if (settings.target.window()) pipeline.handle().window_gap = s->window_gap;
      co_return pipeline;
    };
    starts.stop_video = [s = script](boost::asio::any_io_executor,
                                     media::VideoPipeline&) -> boost::asio::awaitable<void> {
      ++s->stops;
      co_return;
    };
    if (configure) configure(starts);
    // The control is built from the starts, an empty outputs object and a null third argument.
    control = std::make_shared<PipelineControl>(std::move(starts), std::make_shared<MediaOutputs>(), nullptr);
    // Installs the control as the engine's media service before the engine runs.
    harness.emplace([c = control](EngineServices& services) { services.media = c; });
    // Starts every test in a joined session with an id and 30 fps; tests change these values to
    // probe different settings or ended sessions.
    harness->on_engine([](Engine& e) {
      e.signal_state = SignalState::Joined;
      e.session_id = "s1";
      e.fps = 30;
    });
  }

  void start_video() {
    // Runs the start as a coroutine on the engine and waits for it to finish; the value returned
    // is unused.
    harness->co_on_engine([](Engine& e) -> boost::asio::awaitable<int> {
      co_await e.media.start_video(e);
      co_return 0;
    });
  }
  // Rows queued so far: fingerprint and detail, merged rows as their latest.
  std::vector<std::pair<std::string, std::string>> rows() {
    return harness->on_engine([](Engine& e) {
      std::vector<std::pair<std::string, std::string>> out;
      auto add = [&](const core::ClientMsg& m) {
        // Assumes every queued message is an Obs row; the pointer is not checked.
        const auto* row = m.get_if<core::ClientMsg::Obs>();
        // A row without a fingerprint is keyed by its event code, and a row without a message has
        // an empty detail.
        out.emplace_back(row->fingerprint.value_or(row->event), row->msg.value_or(""));
      };
      for (const auto& m : e.obs.priority) add(m);
      // Merged rows come after priority rows, so `row()` below prefers a merged row's detail over
      // a priority row with the same key.
      for (const auto& m : e.obs.merged) add(m.msg);
      return out;
    });
  }
  // The newest row with this fingerprint.
  std::optional<std::string> row(std::string_view fingerprint) {
    std::optional<std::string> found;
    for (auto& [fp, detail] : rows()) {
      if (fp == fingerprint) found = detail;
    }
    return found;
  }
  bool installed() {
    // Installed means the control holds a video pipeline and the engine no longer marks a start as
    // in progress.
    return harness->on_engine([c = control](Engine& e) { return c->video().has_value() && !e.video_starting; });
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<PipelineControl> control;
  std::optional<test::EngineHarness> harness;
};

TEST(MediaControl, AStartBuildsItsSettingsAndInstallsThePipeline) {
  MediaHarness m;
  m.harness->on_engine([](Engine& e) {
    e.target_kbps = 300;
    e.fps = 0;
  });
  m.start_video();
  EXPECT_EQ(m.harness->next_log("capturando"), "capturando a tela…");
  EXPECT_EQ(m.harness->next_log("encode started"), "encode started OpenH264 H.264 / DDA");
  ASSERT_TRUE(m.installed());
  {
    std::lock_guard lock(m.script->mutex);
    EXPECT_EQ(m.script->settings.at(0).bitrate, 500u);
    EXPECT_EQ(m.script->settings.at(0).gop, 1u);
  }
  // The installed pipeline has its keyframe request raised.
  EXPECT_TRUE(m.harness->on_engine([&](Engine&) { return m.control->video()->keyframe_request()->load(); }));
  // The row shows the engine's own target, "300k", and "@0" for the fps, not the 500 bitrate given
  // to the encoder.
  EXPECT_EQ(m.row("encode_ok"),
            "OpenH264 H.264 DDA mfh264enc 1920x1080@0 300k gop=1 "
            "props=low-latency=true,rc=cbr,bframes=0,cabac=true,profile=main");
  EXPECT_EQ(m.row("encode_args"), "win_mft encoder=OpenH264 codec=H.264");

  // A second start in the session replaces it: the old one stopped, "respawn".
  m.harness->on_engine([](Engine& e) { e.fps = 30; });
  m.start_video();
  m.harness->next_log("encode started");
  // Only the first pipeline has been stopped; the new one stays installed.
  EXPECT_EQ(m.script->stops.load(), 1);
  EXPECT_TRUE(m.row("encode_ok:respawn").has_value());
  std::lock_guard lock(m.script->mutex);
  EXPECT_EQ(m.script->settings.at(1).gop, 90u);
}

TEST(MediaControl, AFailedCaptureFallsBackToTheTestPatternOnceThenReports) {
  MediaHarness m;
  // The capture fails, then the test-pattern retry succeeds; that retry gets a TestSrc backend
  // because its target is the test pattern.
  m.script->failures = {std::string("monitor 1 is no longer connected"), std::nullopt};
  m.start_video();
  EXPECT_EQ(m.harness->next_log("captura falhou"),
            "captura falhou (monitor 1 is no longer connected); tentando testsrc");
  m.harness->next_log("encode started OpenH264 H.264 / testsrc");
  EXPECT_EQ(m.row("capture_fail:testsrc"), "fell back to testsrc");

  // When the test-pattern retry fails too, there is no further retry, and the error carries the
  // last failure, "b".
  m.script->failures = {std::string("a"), std::string("b")};
  m.start_video();
  EXPECT_EQ(m.harness->next_of<EngineEvent::Error>().text, "b");
  EXPECT_EQ(m.row("encode_fail"), "b");
}

TEST(MediaControl, ResultsOfSupersededStartsOrEndedSessionsAreStopped) {
  MediaHarness m;
  m.harness->co_on_engine([](Engine& e) -> boost::asio::awaitable<int> {
    co_await e.media.start_video(e);
    // The second start begins a newer generation, so the first result arrives stale and is stopped
    // rather than installed.
    co_await e.media.start_video(e);
    co_return 0;
  });
  m.harness->next_log("encode started");
  ASSERT_TRUE(m.installed());
  EXPECT_EQ(m.script->stops.load(), 1) << "the first result came for an older generation";

  m.harness->co_on_engine([](Engine& e) -> boost::asio::awaitable<int> {
    co_await e.media.start_video(e);
    // Ends the session while the start's result is still pending.
    e.signal_state = SignalState::Off;
    co_return 0;
  });
  m.harness->next_log("capturando");
  while (m.script->stops.load() < 2) m.harness->on_engine([](Engine&) { return 0; });
  // No start is left marked as in progress after the late result is discarded.
  EXPECT_FALSE(m.harness->on_engine([](Engine& e) { return e.video_starting; }));
}

TEST(MediaControl, SixQuickEncoderEndsExhaustTheRestartBudget) {
  MediaHarness m;
  m.start_video();
  m.harness->next_log("encode started");
  auto encoder_end = [&] {
    m.harness->co_on_engine([](Engine& e) -> boost::asio::awaitable<int> {
      // Tagged with the current `video_generation`, so the report is taken as coming from the
      // installed pipeline.
      PipelineReport end{"encode_end", "encode_end", "x", e.video_generation};
      co_await e.media.on_pipeline_report(e, std::move(end));
      co_return 0;
    });
  };
  for (int attempt = 1; attempt <= 5; ++attempt) {
    encoder_end();
    m.harness->next_log("a captura caiu; reiniciando o encoder");
    m.harness->next_log("encode started");
    EXPECT_EQ(m.row("encode_restart"), fmt::format("attempt {}", attempt));
    // Ends at 0, 10, 20, 30 and 40 s; the sixth, at 50 s, falls within 60 s of the first and
    // exhausts the budget.
    m.harness->advance(10s);
  }
  encoder_end();
  EXPECT_EQ(m.harness->next_of<EngineEvent::Error>().text, "a captura da tela caiu várias vezes seguidas");
  EXPECT_EQ(m.row("encode_fail:restart_loop"), "6 restarts within 60s");

  // Moving to 110 s puts every earlier restart outside the 60 s window, so counting starts again
  // at attempt 1.
  m.harness->advance(60s);
  encoder_end();
  m.harness->next_log("a captura caiu; reiniciando o encoder");
  EXPECT_EQ(m.row("encode_restart"), "attempt 1");
}

// A shared window that gives no picture is told to the window by the
// pipeline installed for it, once; a switch to a monitor leaves it behind.
TEST(MediaControl, ASharedWindowWithoutPicturesIsToldOnce) {
  MediaHarness m;
  m.harness->on_engine([](Engine& e) { e.capture_target = media::CaptureTarget::Window{{0x42}}; });
  m.start_video();
  m.harness->next_log("encode started");
  const auto look = [&] {
    // Waits until a timer is armed within one poll period before advancing, so that the advance
    // actually fires the poll.
    ASSERT_TRUE(m.harness->wait_armed_in(kWindowGapPoll));
    m.harness->advance(kWindowGapPoll);
  };
  const auto told = [&] {
    m.harness->on_engine([](Engine&) { return 0; });  // what the looks emitted is in the channel now
    std::vector<media::WindowGap> out;
    for (const auto& event : m.harness->drain()) {
      if (const auto* gap = event.get_if<EngineEvent::CaptureGap>()) out.push_back(gap->gap);
    }
    return out;
  };
  m.script->window_gap->store(media::WindowGap::Closed);
  // Another of the engine's timers may fall due with the first look, before
  // the pipeline's poll has armed its own on a loaded machine.
  std::vector<media::WindowGap> first;
  for (int i = 0; i < 8 && first.empty(); ++i) {
    look();
    first = told();
  }
  EXPECT_EQ(first, std::vector<media::WindowGap>{media::WindowGap::Closed});
  // Four more polls with the gap still `Closed` send nothing more: the same gap is reported once.
  for (int i = 0; i < 4; ++i) look();
  EXPECT_TRUE(told().empty());

  m.harness->co_on_engine([](Engine& e) -> boost::asio::awaitable<int> {
    co_await e.media.switch_capture(e, media::CaptureTarget::Monitor{0});
    co_return 0;
  });
  m.harness->next_log("encode started");
  // After the switch to a monitor, the old window's gap cell changes but is no longer reported.
  m.script->window_gap->store(media::WindowGap::Hidden);
  m.harness->advance(2s);
  EXPECT_TRUE(told().empty());
}

TEST(MediaControl, TheSoundSwitchIsAnyValueOfItsVariable) {
  // A default `PipelineStarts` reads the environment variable through `audio_disabled` each time
  // it is called.
  const PipelineStarts starts;
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  };
  // Any set value, including "" and "0", switches sound off; only an unset variable leaves it on.
  for (const Case c : {Case{"", true}, Case{"0", true}, Case{"1", true}, Case{nullptr, false}}) {
    if (c.value) {
      ::setenv("VELTO_NO_AUDIO", c.value, 1);
    } else {
      ::unsetenv("VELTO_NO_AUDIO");
    }
    EXPECT_EQ(starts.audio_disabled(), c.disabled) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VELTO_NO_AUDIO");
}

TEST(MediaControl, TheSoundOffAndAFailedStart) {
  struct Case {
    const char* name;
    bool disabled;
    std::string log;
    bool failure_row;
  };
  const std::vector<Case> cases = {
      {"switched off", true, "audio disabled (VELTO_NO_AUDIO)", false},
      {"unknown source", false,
       "audio off (no in-process audio source for s16le=bogus (the ffmpeg capture branch is gone))", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by the control's starts alone (and here): a start must not let
    // go of them (g++ 12 once destroyed the pool job's captures twice).
    auto held = std::make_shared<int>(0);
    // The sound module's own refusal of a source it does not know.
    MediaHarness m([&](PipelineStarts& starts) {
      // Replaces the environment check so that each case decides the switch directly.
      starts.audio_disabled = [d = c.disabled] { return d; };
      // Always refuses, as the sound module does for a source it does not know.
      starts.start_audio = [held](bool) -> std::expected<media::AudioPipeline, media::MediaError> {
        return std::unexpected(media::MediaError::message(
            "no in-process audio source for s16le=bogus (the ffmpeg capture branch is gone)"));
      };
    });
    m.harness->co_on_engine([](Engine& e) -> boost::asio::awaitable<int> {
      co_await e.media.start_audio(e);
      co_return 0;
    });
    // Switched off, the log names the variable and no failure row is queued; otherwise the log
    // carries the module's text and an `audio_fail` row is queued.
    EXPECT_EQ(m.harness->next_log("audio"), c.log);
    // Both cases end with an Audio event reporting that sound is not running.
    EXPECT_FALSE(m.harness->next_of<EngineEvent::Audio>().running);
    EXPECT_EQ(m.row("audio_fail").has_value(), c.failure_row);
    // Two owners: `held` here and the copy captured in the control's `start_audio`; the start must
    // leave that count unchanged.
    EXPECT_EQ(held.use_count(), 2);
  }
}

TEST(MediaControl, SpsProfileSuspects) {
  struct Case {
    std::string_view fingerprint;
    bool suspect;
  };
  // Only fingerprints with an `sps:` part are judged; a suffix with five hex digits, a non-hex
  // suffix or `nosps` is suspect, while a fingerprint without an SPS part, such as `encode_key` or
  // `encode_key:rate`, is not.
  for (const Case c :
       {Case{"encode_key:sps:42e01f", false}, Case{"encode_key:sps:42401f", false},
        Case{"encode_key:sps:4d801f", false}, Case{"encode_key:sps:58c01f", false}, Case{"encode_key:sps:42001f", true},
        Case{"encode_key:sps:64001f", true}, Case{"encode_key:sps:4d401f", true}, Case{"encode_key:sps:42e01", true},
        Case{"encode_key:sps:zz001f", true}, Case{"encode_key:nosps", true}, Case{"encode_key", false},
        Case{"encode_key:rate", false}}) {
    EXPECT_EQ(sps_profile_suspect(c.fingerprint), c.suspect) << c.fingerprint;
  }
  EXPECT_EQ(gop_for(30), 90u);
  EXPECT_EQ(gop_for(0), 1u);
  // The largest fps comes back unchanged rather than as a wrapped product.
  EXPECT_EQ(gop_for(0xffffffffu), 0xffffffffu);
}

}  // namespace
}  // namespace velto::rtc::engine
