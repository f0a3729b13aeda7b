// The real window on a private X display (Xvfb, Mesa's software OpenGL):
// GLFW, the OpenGL renderer and XTEST input as a person's pointer and keys
// would give them. The view runs against the scripted engine of the harness.
// Screenshots of the main states are saved beside the build as artefacts.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ui/harness.hpp"
#include "tests/support/ui/x_input.hpp"
#include "tests/support/xvfb.hpp"

namespace velto::app {
namespace {

namespace ev = test::events;
using namespace std::chrono_literals;

// Each test gets a fresh harness, recorder, input connection and main window, while all tests of
// the suite share one private X display.
class WindowTest : public ::testing::Test {
 protected:
  // Starts the display once for the suite and points DISPLAY at it, so GLFW and the XTEST
  // connection opened later in this process both use it; LIBGL_ALWAYS_SOFTWARE asks Mesa for its
  // software renderer.
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb("1920x1080x24");
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    // The pointer is parked in the screen's corner, away from the centred window, before the
    // window opens.
    input_ = std::make_unique<test::XInput>(xvfb_->display());
    input_->move(0, 0);
    // The window takes the command sender and event receiver while the harness keeps the other
    // ends, so a test can read what the view sends and emit what the engine would.
    auto [commands, events] = harness_.take_channel_ends();
    auto w = open_main_window(std::move(commands), std::move(events),
                              {.recorder = &recorder_, .services = [this] { return harness_.services(); }});
    ASSERT_TRUE(w) << w.error();
    window_ = std::move(*w);
  }

  // Turns the loop until `done` holds for the last frame (10 s at most).
  template <typename F>
  bool until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A false turn means the window has closed, so no later frame can match and waiting further
      // is pointless.
      if (!window_->turn(50ms)) return false;
      if (done(recorder_.last_frame())) return true;
    }
    return false;
  }
  bool shows(std::string_view text) {
    return until([&](const ui::kit::FrameRecord& f) { return f.has_text(text); });
  }

  // The screen position of an element's centre.
  std::pair<int, int> at(std::string_view id) {
    const auto f = recorder_.last_frame();
    const auto* e = f.find(id);
    EXPECT_NE(e, nullptr) << id << "\n" << f.dump();
    // A missing element has already failed the test above; returning {0, 0} only lets the caller
    // go on.
    if (e == nullptr) return {0, 0};
    // Element rects are in window coordinates; adding the window's screen position gives the point
    // XTEST must use.
    const Point p = window_->position();
    return {p.x + static_cast<int>(e->rect.center().x), p.y + static_cast<int>(e->rect.center().y)};
  }
  void click(std::string_view id) {
    auto [x, y] = at(id);
    input_->click(x, y);
  }

  void screenshot(const std::string& name) {
    int w = 0, h = 0;
    const auto pixels = window_->screenshot(w, h);
    // The picture must have the fixed window size before it is written as a PNG under
    // build_dir()/artefacts/ui.
    ASSERT_EQ(w, kWindowWidth);
    ASSERT_EQ(h, kWindowHeight);
    const std::filesystem::path dir = test::build_dir() / "artefacts" / "ui";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(test::write_png((dir / (name + ".png")).string(), w, h, pixels.data()));
    // Pixels, not only records: the window's background is drawn.
    EXPECT_EQ(pixels[(5 * w + 200) * 4 + 0], 0x16);
  }

  static test::Xvfb* xvfb_;
  // With consent_given false, the first share has to pass through the consent dialog, which the
  // share test clicks through.
  test::UiHarness harness_{{.consent_given = false, .build = false}};
  ui::kit::Recorder recorder_;
  std::unique_ptr<test::XInput> input_;
  std::unique_ptr<MainWindow> window_;
};

test::Xvfb* WindowTest::xvfb_ = nullptr;

TEST_F(WindowTest, OpensCentredFixedAndQuitsOnCtrlQ) {
  ASSERT_TRUE(shows("compartilhar tela"));
  const auto facts = input_->window_named("Velto");
  // 765 and 355 are (1920 − 390) / 2 and (1080 − 370) / 2: a 390×370 window centred on the
  // display's 1920×1080 screen.
  EXPECT_EQ(facts.x, 765);
  EXPECT_EQ(facts.y, 355);
  EXPECT_EQ(facts.width, 390);
  EXPECT_EQ(facts.height, 370);
  EXPECT_EQ(facts.instance, "app.velto.desktop");
  EXPECT_EQ(facts.klass, "app.velto.desktop");
  screenshot("idle");

  input_->move(765 + 200, 355 + 200);  // the keys go to the window under the pointer
  input_->ctrl("q");
  bool open = true;
  // Up to 100 turns of 50 ms for Ctrl+Q to close the window; turn returns false once it is closed.
  for (int i = 0; i < 100 && open; ++i) open = window_->turn(50ms);
  EXPECT_FALSE(open);
}

TEST_F(WindowTest, ShareWithConsentThroughTheLiveStates) {
  ASSERT_TRUE(shows("compartilhar tela"));
  click("go");
  ASSERT_TRUE(until([](const auto& f) { return f.has_layer("consent"); }));
  screenshot("consent");
  click("consent-ok");
  ASSERT_TRUE(shows("INICIANDO"));
  screenshot("starting");
  auto commands = harness_.commands();
  // By the time the starting state shows, exactly one command, Start, has been sent.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].is<rtc::engine::EngineCommand::Start>());

  // These events play the engine's part: starting, joined, one peer named Ana connected, one
  // viewer; "parar" shows once the view is live.
  harness_.emit(ev::starting(1));
  harness_.emit(ev::joined(1));
  harness_.emit(ev::peer_joined("peer-0001", "Ana"));
  harness_.emit(ev::connection("peer-0001", rtc::engine::ConnectionState::Connected));
  harness_.emit(ev::viewers(1));
  ASSERT_TRUE(shows("parar"));
  auto [x, y] = at("viewers");
  input_->move(x, y);
  ASSERT_TRUE(until([](const auto& f) { return f.has_layer("viewers-pop") && f.has_text("Ana"); }));
  screenshot("live-with-popover");
  click("kick-peer-0001");
  // The kick is checked among the commands the view sent, not in the frame.
  ASSERT_TRUE(until([&](const auto&) {
    for (const auto& c : harness_.commands()) {
      if (c.template is<rtc::engine::EngineCommand::Kick>()) return true;
    }
    return false;
  }));

  // The pointer leaves the viewer count before settings is clicked.
  input_->move(x, y + 200);
  click("settings");
  ASSERT_TRUE(shows("salvar"));
  screenshot("settings");
  click("settings-save");
  ASSERT_TRUE(shows("parar"));

  click("close");
  bool open = true;
  for (int i = 0; i < 100 && open; ++i) open = window_->turn(50ms);
  EXPECT_FALSE(open);
}

TEST_F(WindowTest, TheTitleBarDragsTheWindow) {
  ASSERT_TRUE(shows("compartilhar tela"));
  const Point start = window_->position();
  // 60 right and 17 down from the window's corner is the point the test presses as the title bar.
  input_->move(start.x + 60, start.y + 17);
  // One turn so the window sees the pointer there before the press.
  ASSERT_TRUE(until([](const auto&) { return true; }));
  input_->press();
  // Two turns handle the press before any motion arrives.
  window_->turn(50ms);
  window_->turn(50ms);
  input_->move(start.x + 160, start.y + 67);
  // The window must follow the pointer by the same offset, +100 and +50.
  ASSERT_TRUE(until([&](const auto&) { return window_->position() == Point{start.x + 100, start.y + 50}; }));
  input_->release();
  // A press on a control does not move it.
  const Point moved = window_->position();
  auto [x, y] = at("min");
  input_->move(x, y);
  input_->press();
  input_->move(x + 40, y + 40);
  input_->release();
  // Five turns give a drag from the control the time to move the window if it were going to.
  for (int i = 0; i < 5; ++i) window_->turn(50ms);
  EXPECT_EQ(window_->position(), moved);
}

TEST_F(WindowTest, IdleMeansNoFrames) {
  ASSERT_TRUE(shows("compartilhar tela"));
  // Five turns first, so frames still due from the opening state are drawn before counting.
  for (int i = 0; i < 5; ++i) window_->turn(50ms);
  const auto drawn = window_->frames_drawn();
  // The pump runs every 32 ms; with nothing to show no frame is drawn.
  for (int i = 0; i < 20; ++i) window_->turn(50ms);
  EXPECT_EQ(window_->frames_drawn(), drawn);
  // A single log event must be enough to bring a new frame.
  harness_.emit(ev::log_line("something"));
  ASSERT_TRUE(until([&](const auto&) { return window_->frames_drawn() > drawn; }));
}

}  // namespace
}  // namespace velto::app
