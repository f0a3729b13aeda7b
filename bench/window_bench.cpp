// The window's costs.
//
// Frame/*: one frame of the view drawn by the kit on Dear ImGui without a
// display (layout, text, the element tree, ImGui's draw lists), on the
// benchmark's thread: the CPU side of every repaint. With_recorder adds the
// element recorder of the tests.
//
// Window/gl_frame: one frame of the real window on Xvfb with Mesa's
// software OpenGL (llvmpipe): the above plus the GL upload, rasterising and
// the buffer swap, wall time.
//
// Window/idle: the real window left alone for 5 s: the loop wakes for the
// engine-event pump every 32 ms and draws nothing. idle_cpu_pct is the
// process's CPU time (every thread, user and system) over the wall time, in
// per cent of one core; frames counts what was drawn meanwhile.
//
// Window/baseline_wakeups: the same process doing nothing but waking every
// 32 ms from a plain sleep for 5 s: what the machine charges for the
// wake-ups alone, to read idle_cpu_pct against.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "app/window.hpp"
#include "bench/stats.hpp"
#include "core/links.hpp"
#include "tests/support/ui/harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using velto::bench::process_cpu_seconds;

using namespace std::chrono_literals;
using velto::test::UiHarness;
namespace ev = velto::test::events;

void go_live(UiHarness& h, int viewers) {
  h.go_live(1);
  for (int i = 0; i < viewers; ++i) {
    const std::string id = "peer-" + std::to_string(1000 + i);
    h.emit(ev::peer_joined(id, "viewer " + std::to_string(i)));
    h.emit(ev::connection(id, velto::rtc::engine::ConnectionState::Connected));
  }
  h.emit(ev::viewers(static_cast<std::uint64_t>(viewers)));
  h.tick();
}

void frames(benchmark::State& state, UiHarness& h) {
  for (auto _ : state) benchmark::DoNotOptimize(h.frame().number);
}

void BM_FrameIdle(benchmark::State& state) {
  UiHarness h;
  frames(state, h);
}
BENCHMARK(BM_FrameIdle)->Name("Frame/idle_main_panel");

void BM_FrameLivePopover(benchmark::State& state) {
  UiHarness h;
  go_live(h, 10);
  h.hover("viewers");
  frames(state, h);
}
BENCHMARK(BM_FrameLivePopover)->Name("Frame/live_popover_10_viewers");

void BM_FrameSettings(benchmark::State& state) {
  UiHarness h;
  h.host().settings_open = true;
  frames(state, h);
}
BENCHMARK(BM_FrameSettings)->Name("Frame/settings_panel");

velto::test::Xvfb& display() {
  static velto::test::Xvfb xvfb("1920x1080x24");
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  return xvfb;
}

std::unique_ptr<velto::app::MainWindow> open_window(UiHarness& h) {
  display();
  auto [commands, events] = h.take_channel_ends();
  auto w =
      velto::app::open_main_window(std::move(commands), std::move(events), {.services = [&h] { return h.services(); }});
  if (!w) return nullptr;
  // Let it settle: the first frames and the font upload.
  for (int i = 0; i < 10; ++i) (*w)->turn(20ms);
  return std::move(*w);
}

void BM_GlFrame(benchmark::State& state) {
  UiHarness h({.build = false});
  auto w = open_window(h);
  if (!w) {
    state.SkipWithError("no window");
    return;
  }
  for (auto _ : state) {
    w->request_repaint();
    w->turn(0ms);
  }
}
BENCHMARK(BM_GlFrame)->Name("Window/gl_frame")->Unit(benchmark::kMicrosecond);

// Repeats `step` for `span` of wall time: the process's CPU time meanwhile,
// in per cent of one core.
template <typename Step>
double cpu_percent_for(std::chrono::seconds span, Step step) {
  const double cpu = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < span) step();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (process_cpu_seconds() - cpu) / wall;
}

void BM_Idle(benchmark::State& state) {
  UiHarness h({.build = false});
  auto w = open_window(h);
  if (!w) {
    state.SkipWithError("no window");
    return;
  }
  for (auto _ : state) {
    const std::uint64_t frames_before = w->frames_drawn();
    state.counters["idle_cpu_pct"] = cpu_percent_for(5s, [&] { w->turn(1h); });
    state.counters["frames"] = static_cast<double>(w->frames_drawn() - frames_before);
  }
}
BENCHMARK(BM_Idle)->Name("Window/idle")->Iterations(1)->Unit(benchmark::kSecond);

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["idle_cpu_pct"] = cpu_percent_for(5s, [] { std::this_thread::sleep_for(velto::ui::kPumpPeriod); });
  }
}
BENCHMARK(BM_Baseline)->Name("Window/baseline_wakeups")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
