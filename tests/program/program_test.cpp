// The program as a user meets it: the velto binary on a virtual screen
// (Xvfb) with a PulseAudio server, pointed at the development signaling
// server, a moving scene on the screen and a tone on the speakers. The share
// is started with pointer clicks on the window, at the places its layout
// gives; a Chromium viewer opens the link and decodes picture and sound, the
// window lists it and kicks it from the viewers popover, a codec change in
// the settings (H.264 to AV1) reconnects the next viewer on AV1, picking the
// second monitor in the screen menu while live moves the share there, and
// the close button ends the program, saying goodbye to the server, whose
// viewers learn that the share ended. Everything runs in a loopback-only
// network namespace.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/live_file.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/window_driver.hpp"
// Xlib's macros last.
#include "tests/support/x_painter.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::json_member;
using test::reply_ok;

// Two monitors side by side: the primary 1920 x 1080 and, right of it,
// "Tela 2" at 1280 x 720.
constexpr int kSecondX = 1920;
constexpr int kSecondWidth = 1280;
// Below the moving squares the first is blue and the second green.
constexpr std::uint32_t kFirstGround = 0x2030C0;
constexpr std::uint32_t kSecondGround = 0x30C040;
// Defines the viewer page's test of whether its picture shows the second
// monitor's ground (a pixel low in the middle, read through a canvas).
constexpr std::string_view kSecondGroundProbe =
    "window.showsSecondGround = () => {"
    " const v = document.querySelector('video'); if (!v || !v.videoWidth) return false;"
    " const c = document.createElement('canvas'); c.width = c.height = 1;"
    " const g = c.getContext('2d'); g.drawImage(v, v.videoWidth / 2, v.videoHeight * 0.85, 1, 1, 0, 0, 1, 1);"
    " const [r, gr, b] = g.getImageData(0, 0, 1, 1).data; return gr > 128 && b < 128; }; true";

void xrandr(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xrandr");
  test::ChildProcess child(std::move(args), test::ChildOptions{.env = {"DISPLAY=" + display}});
  const auto status = child.wait_exit(20s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A square that crosses each monitor, so that desktop duplication always
// has a change to send (it grabs on damage).
class MovingScene {
 public:
  explicit MovingScene(const std::string& display)
      : thread_([this, display] {
          test::XPainter painter(display);
          for (int i = 0; !stop_; ++i) {
            const int x = (i * 16) % 1600;
            const auto colour = 0xE0A020 + static_cast<std::uint32_t>(i % 64);
            if (i == 0) {
              painter.fill(0, 300, 1920, 780, kFirstGround);
              painter.fill(kSecondX, 300, kSecondWidth, 420, kSecondGround);
            }
            painter.fill(0, 0, 1920, 300, 0x203040);
            painter.fill(x, 40, 200, 200, colour);
            painter.fill(kSecondX, 0, kSecondWidth, 300, 0x402030);
            painter.fill(kSecondX + x % 1000, 40, 200, 200, colour);
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  ~MovingScene() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto error = test::enter_loopback_namespace()) GTEST_SKIP() << "no network namespace: " << *error;
    // The program's folders (live.txt, prefs.txt, logs) are the test's, for
    // the program and for the twin of its view that the driver keeps here.
    for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"},
                                    {"XDG_STATE_HOME", "state"},
                                    {"XDG_RUNTIME_DIR", "run"},
                                    {"HOME", "home"}}) {
      const auto path = home_.path() / sub;
      std::filesystem::create_directories(path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      saved_env_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
      ::setenv(name, path.c_str(), 1);
    }
    xvfb_.emplace("3200x1080x24");
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    xrandr(xvfb_->display(), {"--setmonitor", "*left", "1920/508x1080/286+0+0", "screen"});
    xrandr(xvfb_->display(), {"--setmonitor", "right", "1280/339x720/190+1920+0", "none"});
    pulse_.emplace();
    test::write_tone_wav(home_.path() / "tone.wav", 440, 0.5, 120);
    tone_.emplace(std::vector<std::string>{"paplay", "--device=cap", (home_.path() / "tone.wav").string()},
                  test::ChildOptions{.env = {pulse_->env()}});
    scene_.emplace(xvfb_->display());
    server_.emplace();
    // This program's tests hold the browser lock too (tests/CMakeLists.txt).
    ::setenv("VELTO_BROWSER_LOCK", "browser", 0);
    browser_.emplace(test::build_dir() / "artefacts" / "program-browser.log");
    velto_.emplace(std::vector<std::string>{(test::build_dir() / "app" / "velto").string()},
                   test::ChildOptions{.env = {pulse_->env(), "VELTO_SIGNAL_URL=" + server_->url(),
                                              "LIBGL_ALWAYS_SOFTWARE=1", "VELTO_LOG=info"},
                                      .output = home_.path() / "velto.log"});
  }

  void TearDown() override {
    for (const auto& page : pages_) browser_->request(fmt::format(R"({{"cmd":"close","id":"{}"}})", page));
    velto_.reset();
    browser_.reset();
    server_.reset();
    scene_.reset();
    tone_.reset();
    pulse_.reset();
    xvfb_.reset();
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (HasFailure()) {
      std::error_code ec;
      std::filesystem::create_directories(test::build_dir() / "artefacts", ec);
      std::filesystem::copy_file(home_.path() / "velto.log", test::build_dir() / "artefacts" / "program-velto.log",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }

  void open_viewer(const std::string& page, const core::RoomCode& room) {
    const auto reply = browser_->request(
        fmt::format(R"({{"cmd":"open","id":"{}","url":"{}/{}"}})", page, server_->url(), room.as_str()));
    ASSERT_TRUE(reply_ok(reply)) << reply;
    pages_.push_back(page);
  }
  // Waits (generously, whatever the machine's speed) until `until` holds of the page's state.
  void wait(const std::string& page, const std::string& until, std::chrono::seconds limit = 120s) {
    const auto reply = browser_->request(fmt::format(R"({{"cmd":"wait","id":"{}","until":"{}","timeout_ms":{}}})", page,
                                                     until, std::chrono::milliseconds(limit).count()),
                                         limit + 30s);
    ASSERT_TRUE(reply_ok(reply)) << until << ": " << reply;
  }
  std::string text(const std::string& page, const std::string& expression) {
    const auto reply = browser_->request(fmt::format(
        R"j({{"cmd":"eval","id":"{}","js":"window.veltoState().then(s => String({}))"}})j", page, expression));
    auto value = json_member(reply, "value").value_or("\"\"");
    return value.size() >= 2 ? value.substr(1, value.size() - 2) : value;
  }
  void eval(const std::string& page, std::string_view js) {
    const auto reply = browser_->request(fmt::format(R"({{"cmd":"eval","id":"{}","js":"{}"}})", page, js));
    ASSERT_TRUE(reply_ok(reply)) << reply;
  }
  double number(const std::string& page, const std::string& expression) {
    const auto value = text(page, expression);
    return value.empty() ? -1 : std::atof(value.c_str());
  }
  void expect_decoding(const std::string& page, int more) {
    const auto n = number(page, "s.video && s.video.frames_decoded || 0");
    wait(page, fmt::format("s.video && s.video.frames_decoded >= {}", n + more));
  }

  // The room the program shares: its live-room file, once written.
  core::RoomCode shared_room() {
    const auto path = app::live_file_path();
    EXPECT_TRUE(path && test::wait_for_path(*path, 60s)) << "no live-room file";
    return app::read_live_file().room;
  }

  test::TempDir home_{"velto-program"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::optional<test::Xvfb> xvfb_;
  std::optional<test::PulseServer> pulse_;
  std::optional<test::ChildProcess> tone_;
  std::optional<MovingScene> scene_;
  std::optional<test::DevServer> server_;
  std::optional<test::BrowserHarness> browser_;
  std::optional<test::ChildProcess> velto_;
  std::vector<std::string> pages_;
};

namespace ev = rtc::engine;

// A step on the window, with the driver's reason when it fails.
#define STEP(expr)                                               \
  do {                                                           \
    const auto done = (expr);                                    \
    ASSERT_TRUE(done.has_value()) << #expr ": " << done.error(); \
  } while (false)

TEST_F(Program, ShareByClicksViewerDecodesIsKickedAndACodecChangeReconnectsOnAv1) {
  auto attached = tools::WindowDriver::attach(xvfb_->display(), 60s);
  ASSERT_TRUE(attached) << attached.error();
  auto& window = **attached;
  window.set_wait(60s);
  window.set_snapshot((test::build_dir() / "artefacts" / "program-window-failed.ppm").string());

  // A first share asks for consent.
  STEP(window.click("go"));
  ASSERT_TRUE(window.shows("consent-ok")) << window.twin().last().dump();
  STEP(window.click("consent-ok"));
  const core::RoomCode room = shared_room();
  EXPECT_TRUE(app::read_live_file().consent);

  // The twin of the view follows the session the real engine runs.
  window.twin().emit(ev::EngineEvent::Starting{1, room});
  window.twin().emit(ev::EngineEvent::Joined{.self_id = "host", .epoch = 1, .room = room, .reachable = false});
  ASSERT_TRUE(window.twin().last().has_text("parar")) << window.twin().last().dump();

  open_viewer("v1", room);
  wait("v1", "s.connection === 'connected' && s.video && s.video.frames_decoded >= 30");
  EXPECT_EQ(text("v1", "s.video.codec"), "H264");
  wait("v1", "s.audio && s.audio.total_samples_received >= 48000 && s.audio.audio_level > 0.01");

  // The second monitor, picked while live: the viewer watches it from then on.
  eval("v1", kSecondGroundProbe);
  EXPECT_EQ(text("v1", "window.showsSecondGround()"), "false");
  STEP(window.choose("screen", "Tela 2"));
  wait("v1", "window.showsSecondGround()");
  expect_decoding("v1", 30);
  window.move_away();

  // One viewer in the window: the popover lists it, and its kick works.
  const auto peer = text("v1", "s.peer_id");
  ASSERT_FALSE(peer.empty());
  window.twin().emit(ev::EngineEvent::PeerJoined{
      core::PeerInfo{.id = peer, .name = "viewer", .role = core::Role::Guest, .client = std::nullopt}});
  window.twin().emit(ev::EngineEvent::Connection{peer, ev::ConnectionState::Connected});
  window.twin().emit(ev::EngineEvent::Viewers{1});
  STEP(window.hover("viewers"));
  ASSERT_TRUE(window.twin().last().has_layer("viewers-pop")) << window.twin().last().dump();
  STEP(window.click("kick-" + peer));
  wait("v1", "s.kicked === true");
  window.twin().emit(ev::EngineEvent::PeerLeft{peer});
  window.twin().emit(ev::EngineEvent::Viewers{0});
  window.move_away();

  // A codec change while live: the next viewer comes back on AV1.
  open_viewer("v2", room);
  wait("v2", "s.connection === 'connected' && s.video && s.video.frames_decoded >= 10");
  const auto offers = number("v2", "s.offers");
  STEP(window.click("settings"));
  STEP(window.choose("codec", "CPU"));
  STEP(window.click("settings-save"));
  wait("v2",
       fmt::format("s.offers > {} && s.connection === 'connected' && s.video && s.video.codec === 'AV1'", offers));
  expect_decoding("v2", 30);

  // The close button ends the program, and the share with it: the server
  // gets the goodbye and a closed websocket, and the viewer's page says so.
  STEP(window.click_closing("close"));
  wait("v2", "s.ended && s.status === 'the share ended'");
  const auto status = velto_->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const auto room_events = fmt::format("/_control/events?since=0&wait=10000&room={}&role=host", room.as_str());
  const auto bye = server_->get(room_events + "&kind=recv&t=bye");
  EXPECT_EQ(json_member(bye, "kind"), "\"recv\"") << bye;
  // A close frame without a status (1005), not a connection that just went (1006).
  const auto closed = server_->get(room_events + "&kind=close");
  EXPECT_EQ(json_member(closed, "code"), "1005") << closed;
}

}  // namespace
}  // namespace velto
