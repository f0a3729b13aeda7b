#pragma once
// What a share needs around the program's engine to be watched as a user
// watches it: a loopback-only namespace, the development server, one
// Chromium, a test X display, a test PulseAudio server with a tone to play,
// and the display's screen services. Shared by the engine's media browser
// tests and the whole-share benchmarks; what moves on the display is the
// caller's.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/engine_services.hpp"
#include "media/display_services.hpp"
#include "media/media_probe.hpp"
#include "rtc/engine/peers.hpp"
#include "tests/e2e/viewer_pages.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/xvfb.hpp"

namespace velto::test {

class MediaRig {
 public:
  // `screen` as Xvfb takes it, such as "1280x720x24". Sets DISPLAY and
  // PULSE_SERVER for the process; the destructor takes them away.
  explicit MediaRig(const std::string& screen) {
    if (auto error = enter_loopback_namespace()) throw std::runtime_error(*error);
    server.emplace();
    // Chromium comes first: it must neither play into the test's sink nor
    // draw on the test's display.
    browser.emplace();
    xvfb.emplace(screen);
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    pulse.emplace();
    ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    write_tone_wav(tone_file(), 440, 0.25, 180);
    auto opened = media::open_linux_display_services(xvfb->display());
    if (!opened) throw std::runtime_error(opened.error());
    display = std::make_shared<const media::DisplayServices>(std::move(*opened));
    // The machine's probe, taken once with every transform registered: a
    // caller that empties the registry later meets a transform road that
    // fails at its start, as a machine whose transform breaks.
    (void)media::media_probe();
  }
  ~MediaRig() {
    display.reset();
    pulse.reset();
    xvfb.reset();
    browser.reset();
    server.reset();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("DISPLAY");
  }
  MediaRig(const MediaRig&) = delete;
  MediaRig& operator=(const MediaRig&) = delete;

  std::filesystem::path tone_file() const { return pulse->folder() / "tone.wav"; }
  // paplay of the tone into the test sink, for as long as `player` lives.
  // It plays outside this process's tree, as another program would: the
  // capture leaves out the sounds of the program (here the test) and of
  // what it started.
  void play_tone(std::optional<DetachedProcess>& player) const { play(player, tone_file()); }
  void play(std::optional<DetachedProcess>& player, const std::filesystem::path& wav) const {
    player.emplace(std::vector<std::string>{"paplay", "-d", "cap", wav.string()},
                   std::vector<std::string>{pulse->env()});
  }
  media::PipelineServices program_pipelines() const { return app::program_pipeline_services(display); }

  // The program's engine over the test display, on the real clock, with its
  // pipelines as `pipelines` has them, in `harness`; its viewers.
  std::shared_ptr<rtc::engine::ViewerPeers> make_engine(std::optional<rtc::engine::test::EngineHarness>& harness,
                                                        media::PipelineServices pipelines) const {
    std::shared_ptr<rtc::engine::ViewerPeers> peers;
    harness.emplace([&](rtc::engine::EngineServices& s) {
      auto program = app::program_engine_services(display, std::move(pipelines));
      peers = std::dynamic_pointer_cast<rtc::engine::ViewerPeers>(program.viewers);
      s.viewers = program.viewers;
      s.media = program.media;
      s.probe = program.probe;
      s.gpu_adapters = program.gpu_adapters;
      s.display_mode = program.display_mode;
      s.make_scheduler = {};
      s.build_api = loopback_session_api();
    });
    return peers;
  }
  // Start parameters for the primary monitor, through this rig's server.
  rtc::engine::StartParams start_params(const core::RoomCode& room, bool force_software = false) const {
    auto params = rtc::engine::test::start_params(server->url(), room);
    params.capture_target = media::CaptureTarget::Monitor{0};
    params.codec = media::VideoCodec::H264;
    params.force_software = force_software;
    return params;
  }

  std::optional<DevServer> server;
  std::optional<BrowserHarness> browser;
  std::optional<Xvfb> xvfb;
  std::optional<PulseServer> pulse;
  std::shared_ptr<const media::DisplayServices> display;
};

}  // namespace velto::test
