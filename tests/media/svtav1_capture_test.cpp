// The software capture loop on a manual clock: GDI pictures converted to
// I420, desktop duplication first when it has a picture, nothing sent for a
// still duplicated screen, the sleep-then-spin pacing, and the hand-over.

#include "media/svtav1_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "media/encoder_flag.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_startup.hpp"
#include "tests/support/pixels.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/xvfb.hpp"

// Xlib's macros last.
#include "tests/support/x_painter.hpp"

namespace velto::media {
namespace {

using namespace std::chrono_literals;
using Acquired = DuplicationSource::Acquired;

constexpr std::uint32_t w = 64, h = 64;
constexpr std::size_t need = w * h * 3 / 2;

class ScriptedDuplication final : public DuplicationSource {
 public:
  std::deque<Acquired> answers;
  std::vector<std::uint32_t>* timeouts = nullptr;  // outlives the loop, which frees this source
  bool upload_works = false;
  std::deque<WindowGap> gaps;  // what each look saw of a window; then the last one again
  WindowGap gap = WindowGap::NoGap;

  WindowGap window_gap() const override { return gap; }
  Acquired acquire_frame(const CaptureTarget&, std::uint32_t timeout_ms) override {
    timeouts->push_back(timeout_ms);
    if (!gaps.empty()) {
      gap = gaps.front();
      gaps.pop_front();
    }
    if (answers.empty()) return Acquired::NoNewPicture;
    const auto a = answers.front();
    answers.pop_front();
    return a;
  }
  bool read_nv12(std::span<std::uint8_t> scratch) override {
    std::fill(scratch.begin(), scratch.begin() + w * h, 0x50);  // marks a duplicated picture
    std::fill(scratch.begin() + w * h, scratch.end(), 0x60);
    return true;
  }
  bool upload_bgra(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) override { return upload_works; }
};

// Moves the clock; every cycle of a loop whose work takes no time on it
// sleeps once, so the loop is stopped after `cycles` sleeps.
class StopAfterSleeps final : public base::Sleeper {
 public:
  StopAfterSleeps(base::ManualClock& clock, SharedFlag stop, std::size_t cycles)
      : clock_(clock), stop_(std::move(stop)), left_(cycles) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    clock_.advance(d);
    if (left_ > 0 && --left_ == 0) stop_->store(true);
  }

 private:
  base::ManualClock& clock_;
  SharedFlag stop_;
  std::size_t left_;
};

class SvtAv1CaptureTest : public ::testing::Test {
 protected:
  SvtAv1CaptureTest() {
    desktop->add_monitor({0, 0, 64, 64}, true);
    desktop->fill({0, 0, 64, 64}, 0xFFFFFF);
    env.clock = &clock;
    env.sleeper = &clock;
    env.yield = [this] { clock.advance(100us); };
    env.register_flag = [this](const SharedFlag& stop) { return slot.register_flag(stop); };
    env.timers = &timers;
    env.com = &com;
    env.resolution = &resolution;  // the raise is this test's, whatever ran before it
    sources.open_gdi = [this](std::uint32_t width, std::uint32_t height) -> std::optional<GdiCapturer> {
      auto c = GdiCapturer::create(desktop, desktop, width, height);
      if (!c) return std::nullopt;
      return std::move(*c);
    };
  }

  // Runs the loop for `cycles` cycles with `dup` as its duplication; what it sent.
  std::vector<Picture> run_with(std::unique_ptr<ScriptedDuplication> dup, const CaptureTarget& target,
                                std::size_t cycles, SharedWindowGap gap = nullptr) {
    auto holder = std::make_shared<std::unique_ptr<DuplicationSource>>(std::move(dup));
    sources.open_duplication = [holder](const CaptureTarget&, std::uint32_t, std::uint32_t, std::uint32_t) {
      return std::move(*holder);
    };
    StopAfterSleeps counting(clock, stop, cycles);
    env.sleeper = &counting;
    auto [frames_in, frames_out] = base::make_channel<Picture>(100);
    auto [free_in, free_out] = base::make_channel<Picture>(4);
    capture_loop(CaptureLoopInput{target, w, h, 30, stop, std::move(frames_in), std::move(free_out), std::move(gap)},
                 sources, env);
    std::vector<Picture> sent;
    while (auto p = frames_out.try_recv()) sent.push_back(std::move(*p));
    return sent;
  }

  base::ManualClock clock;
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  EncoderSlot slot{clock, clock};
  platform::fake::FakeTimers timers;
  platform::fake::FakeCom com;
  TimerResolution resolution;
  std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
  SoftwareCaptureSources sources;
  CaptureLoopEnv env;
};

TEST_F(SvtAv1CaptureTest, WithoutDuplicationEveryCycleSendsTheGdiPictureAsI420) {
  StopAfterSleeps counting(clock, stop, 3);
  env.sleeper = &counting;
  auto [frames_in, frames_out] = base::make_channel<Picture>(100);
  auto [free_in, free_out] = base::make_channel<Picture>(4);
  (void)free_in.try_send(Picture(10, 9));  // reused, resized
  capture_loop(CaptureLoopInput{CaptureTarget::Monitor{0}, w, h, 30, stop, std::move(frames_in), std::move(free_out)},
               sources, env);
  std::vector<Picture> sent;
  while (auto p = frames_out.try_recv()) sent.push_back(std::move(*p));
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& p : sent) {
    ASSERT_EQ(p.size(), need);
    // White: Y 235, and a white 2 × 2 block U 127, V 128.
    EXPECT_EQ(p[0], 235);
    EXPECT_EQ(p[w * h - 1], 235);
    EXPECT_EQ(p[w * h], 127);
    EXPECT_EQ(p[need - 1], 128);
  }
  EXPECT_EQ(timers.script().calls(), std::vector<std::string>{"timeBeginPeriod(1)"});
}

TEST_F(SvtAv1CaptureTest, DuplicationFirstGdiWhenItHasNothingAndNothingForAStillScreen) {
  auto dup = std::make_unique<ScriptedDuplication>();
  std::vector<std::uint32_t> timeouts;
  dup->timeouts = &timeouts;
  // No picture within 16 ms at the start: GDI (CPU conversion, the upload
  // fails); then a picture; then nothing new, twice.
  dup->answers = {Acquired::NoNewPicture, Acquired::NewPicture, Acquired::NoNewPicture, Acquired::NoNewPicture,
                  Acquired::Error};
  const auto sent = run_with(std::move(dup), CaptureTarget::Monitor{0}, 5);
  // GDI, duplication, (still), (still), GDI after the error.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][0], 235);
  EXPECT_EQ(sent[1][0], 0x50);
  EXPECT_EQ(sent[1][w * h], 0x60);
  EXPECT_EQ(sent[2][0], 235);
  EXPECT_EQ(timeouts, (std::vector<std::uint32_t>{16, 0, 0, 0, 0}));
}

// A shared window that gives no picture: each look is told to the pipeline,
// and nothing is sent for it, not even before its first picture (GDI would
// copy whatever the screen shows at its place).
TEST_F(SvtAv1CaptureTest, AWindowWithoutPicturesIsToldAndNothingElseIsSent) {
  const auto window = desktop->add_window({0, 0, 64, 64}, 0xFFFFFF);
  auto dup = std::make_unique<ScriptedDuplication>();
  std::vector<std::uint32_t> timeouts;
  dup->timeouts = &timeouts;
  dup->answers = {Acquired::NoNewPicture, Acquired::NoNewPicture, Acquired::NewPicture, Acquired::NoNewPicture};
  dup->gaps = {WindowGap::Hidden, WindowGap::Hidden, WindowGap::NoGap, WindowGap::Closed};
  const auto gap = make_window_gap();
  const auto sent = run_with(std::move(dup), CaptureTarget::Window{window}, 5, gap);
  // Only the duplicated picture, once the window gave one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0x50);
  EXPECT_EQ(gap->load(), WindowGap::Closed);
  EXPECT_EQ(timeouts.size(), 5u);
}

TEST(SvtAv1CapturePacing, SleepsToWithin1point2MillisecondsThenSpins) {
  base::ManualClock clock;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::size_t yields = 0;
  struct Recording final : base::Sleeper {
    base::ManualClock& clock;
    std::vector<std::chrono::nanoseconds>& sleeps;
    Recording(base::ManualClock& c, std::vector<std::chrono::nanoseconds>& s) : clock(c), sleeps(s) {}
    void sleep_for(std::chrono::nanoseconds d) override {
      sleeps.push_back(d);
      clock.advance(d);
    }
  } sleeper(clock, sleeps);
  CaptureLoopEnv env;
  env.clock = &clock;
  env.sleeper = &sleeper;
  env.yield = [&] {
    ++yields;
    clock.advance(100us);
  };
  // 10 ms early: sleeps 8.8 ms, spins the rest (12 yields of 100 µs).
  wait_for_deadline(env, clock.now() + 10ms);
  EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>{8'800us});
  EXPECT_EQ(yields, 12u);
  // 1.5 ms early: only spins.
  sleeps.clear();
  yields = 0;
  wait_for_deadline(env, clock.now() + 1'500us);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(yields, 15u);
  // Late: returns at once.
  wait_for_deadline(env, clock.now() - 1ms);
  EXPECT_EQ(yields, 15u);
}

TEST_F(SvtAv1CaptureTest, ANewCaptureStopsTheOneBeforeAndSetsItsDoneFlag) {
  auto older = std::make_shared<std::atomic<bool>>(false);
  const auto older_done = slot.register_flag(older);
  older_done->store(true);
  struct StopAtOnce final : base::Sleeper {
    SharedFlag stop;
    explicit StopAtOnce(SharedFlag s) : stop(s) {}
    void sleep_for(std::chrono::nanoseconds) override { stop->store(true); }
  } once(stop);
  env.sleeper = &once;
  auto [frames_in, frames_out] = base::make_channel<Picture>(4);
  auto [free_in, free_out] = base::make_channel<Picture>(4);
  capture_loop(CaptureLoopInput{CaptureTarget::Monitor{0}, w, h, 30, stop, std::move(frames_in), std::move(free_out)},
               sources, env);
  EXPECT_TRUE(older->load());
  // This loop's own done flag is set: a third registration does not wait.
  const auto before = clock.now();
  slot.register_flag(std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(clock.now(), before);
}

// The sources the pipeline uses by default, on a real X display: desktop
// duplication of the chosen monitor, with its GPU-side upload for GDI
// pictures, and none for a monitor that is not there.
TEST(DefaultCaptureSources, DuplicateTheMonitorOfTheXDisplay) {
  constexpr std::uint32_t sw = 640, sh = 480;
  const test::Xvfb xvfb("640x480x24");
  const test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::XPainter painter(xvfb.display());
  painter.fill(0, 0, sw, sh, 0xFFFFFF);

  const auto sources = default_capture_sources();
  auto duplication = sources.open_duplication(CaptureTarget::Monitor{0}, sw, sh, 30);
  ASSERT_NE(duplication, nullptr);
  const auto luma_is = [&](std::uint8_t y) {
    std::vector<std::uint8_t> nv12(std::size_t{sw} * sh * 3 / 2);
    if (!duplication->read_nv12(nv12)) return false;
    return std::all_of(nv12.begin(), nv12.begin() + sw * sh, [y](std::uint8_t v) { return v == y; });
  };

  ASSERT_EQ(duplication->acquire_frame(CaptureTarget::Monitor{0}, 16), Acquired::NewPicture);
  EXPECT_TRUE(luma_is(235));
  EXPECT_EQ(duplication->acquire_frame(CaptureTarget::Monitor{0}, 0), Acquired::NoNewPicture);
  painter.fill(0, 0, sw, sh, 0x000000);
  ASSERT_EQ(duplication->acquire_frame(CaptureTarget::Monitor{0}, 10'000), Acquired::NewPicture);
  EXPECT_TRUE(luma_is(16));

  const std::vector<std::uint8_t> white(std::size_t{sw} * sh * 4, 0xFF);
  ASSERT_TRUE(duplication->upload_bgra(white, sw, sh));
  EXPECT_TRUE(luma_is(235));

  EXPECT_EQ(sources.open_duplication(CaptureTarget::Monitor{1}, sw, sh, 30), nullptr);
  EXPECT_TRUE(sources.open_gdi(sw, sh).has_value());
}

// The capture thread on a real X window: unmapped from the start, nothing
// is sent (not what the screen shows at its place) and it is told hidden;
// mapped, it gives pictures; destroyed, it is told closed.
TEST(DefaultCaptureSources, AnXWindowThatGoesAwayIsToldAndNothingElseIsSent) {
  const test::Xvfb xvfb("640x480x24");
  const test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::XPainter painter(xvfb.display());
  painter.fill(0, 0, 640, 480, 0xFFFFFF);
  const Window window = painter.window(100, 100, 200, 100, 0x808080, {.title = "Planilha", .mapped = false});

  const auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto gap = make_window_gap();
  auto [frames_in, frames_out] = base::make_channel<Picture>(256);
  auto [free_in, free_out] = base::make_channel<Picture>(4);
  CaptureLoopInput input{CaptureTarget::Window{platform::WindowHandle{window}},
                         200,
                         100,
                         30,
                         stop,
                         std::move(frames_in),
                         std::move(free_out),
                         gap};
  std::thread loop([input = std::move(input)]() mutable {
    capture_loop(std::move(input), default_capture_sources(), default_capture_env());
  });
  const auto told = [&](WindowGap wanted) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (gap->load() != wanted && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return gap->load() == wanted;
  };

  EXPECT_TRUE(told(WindowGap::Hidden));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(frames_out.try_recv());

  painter.map(window);
  EXPECT_TRUE(told(WindowGap::NoGap));
  const auto picture = frames_out.recv_for(20s);
  ASSERT_TRUE(picture);
  EXPECT_EQ((*picture)[0], test::solid_nv12(200, 100, 0x808080)[0]);  // the window, not the white around it

  painter.destroy(window);
  EXPECT_TRUE(told(WindowGap::Closed));
  stop->store(true);
  loop.join();
}

TEST(DefaultCaptureSources, WithoutADisplayThereIsNoDuplication) {
  const test::ScopedEnv display("DISPLAY", ":65000");
  EXPECT_EQ(default_capture_sources().open_duplication(CaptureTarget::Monitor{0}, 64, 64, 30), nullptr);
}

}  // namespace
}  // namespace velto::media
