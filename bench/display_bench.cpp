// The duplication road of the linux back end next to the GDI-style grab:
// per frame, a change on the monitor, the grab (XShm after XDamage), the
// copy into the input texture, the conversion to NV12 and, for encoders that
// want bytes, the read-back; and what a still screen costs. CPU is the
// benchmark thread's own (the X server's work is not in it), wall time the
// real time.
//
// Needs an X display in $DISPLAY with a 1920 × 1080 and a 2560 × 1440
// monitor, for example:
//   Xvfb :9 -screen 0 4480x1440x24 -nolisten tcp -noreset &
//   DISPLAY=:9 xrandr --setmonitor '*hd' 1920/508x1080/286+0+0 screen
//   DISPLAY=:9 xrandr --setmonitor qhd 2560/677x1440/381+1920+0 none
//   DISPLAY=:9 build/bench/display_bench
// Without them the benchmarks are skipped.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "media/convert.hpp"
#include "media/display.hpp"
#include "media/gdi_capturer.hpp"
#include "media/targets.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace velto;

// The monitor of this size, and its left edge.
std::optional<std::pair<std::uint32_t, std::int32_t>> monitor_of(const media::DisplayServices& s, std::uint32_t w,
                                                                 std::uint32_t h) {
  std::uint32_t index = 0;
  std::optional<std::pair<std::uint32_t, std::int32_t>> out;
  s.monitors->enum_display_monitors([&](platform::MonitorHandle m) {
    if (auto info = s.monitors->get_monitor_info(m)) {
      if (info->monitor.right - info->monitor.left == static_cast<std::int32_t>(w) &&
          info->monitor.bottom - info->monitor.top == static_cast<std::int32_t>(h)) {
        out = std::pair{index, info->monitor.left};
        return false;
      }
    }
    ++index;
    return true;
  });
  return out;
}

// Another client that changes a few pixels of the monitor, as a moving
// cursor or a ticking clock would.
class Painter {
 public:
  Painter() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
  }
  ~Painter() {
    if (display_ != nullptr) {
      XFreeGC(display_, gc_);
      XCloseDisplay(display_);
    }
  }
  void touch(std::int32_t x, std::uint64_t n) {
    XSetForeground(display_, gc_, static_cast<unsigned long>(n * 2654435761u) & 0xFFFFFF);
    XFillRectangle(display_, DefaultRootWindow(display_), gc_, x + static_cast<int>(n % 64) * 8, 100, 64, 64);
    XSync(display_, False);
  }

 private:
  Display* display_;
  GC gc_{};
};

struct Setup {
  media::DisplayServices services;
  std::uint32_t index = 0;
  std::int32_t left = 0;
};

std::optional<Setup> setup(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY");
    return std::nullopt;
  }
  auto services = media::open_linux_display_services();
  if (!services) {
    state.SkipWithError(services.error().c_str());
    return std::nullopt;
  }
  const auto monitor = monitor_of(*services, w, h);
  if (!monitor) {
    state.SkipWithError("no monitor of that size");
    return std::nullopt;
  }
  return Setup{*services, monitor->first, monitor->second};
}

// A capturer of the monitor at the encode size of the benchmark's arguments,
// its first frame taken.
std::unique_ptr<media::D3d11DxgiCapturer> capturer(benchmark::State& state, const Setup& s) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto made = media::D3d11DxgiCapturer::create(s.services, media::CaptureTarget::Monitor{s.index}, w, h, 60);
  if (!made.capturer) {
    state.SkipWithError(made.mode.c_str());
    return nullptr;
  }
  (void)made.capturer->acquire_frame(media::CaptureTarget::Monitor{s.index}, 100);
  return std::move(made.capturer);
}

// One changed frame: acquire (grab, copy, convert) and, when `read_back`,
// the read into memory.
void duplication(benchmark::State& state, bool read_back) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto s = setup(state, w, h);
  if (!s) return;
  const media::CaptureTarget target = media::CaptureTarget::Monitor{s->index};
  auto made = capturer(state, *s);
  if (!made) return;
  auto& c = *made;
  Painter painter;
  std::vector<std::uint8_t> nv12(*media::nv12_size(w, h));
  std::uint64_t n = 0;
  for (auto _ : state) {
    painter.touch(s->left, n++);
    auto frame = c.acquire_frame(target, 1000);
    if (!frame || !*frame) {
      state.SkipWithError("no frame after a change");
      return;
    }
    if (read_back && !c.read_nv12(nv12)) {
      state.SkipWithError("read-back failed");
      return;
    }
    benchmark::DoNotOptimize(nv12.data());
  }
}

void BM_DuplicationToNv12Texture(benchmark::State& state) { duplication(state, false); }
void BM_DuplicationToNv12Memory(benchmark::State& state) { duplication(state, true); }
BENCHMARK(BM_DuplicationToNv12Texture)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DuplicationToNv12Memory)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The painting alone, to take out of the figures above.
void BM_PainterOnly(benchmark::State& state) {
  auto s = setup(state, 1920, 1080);
  if (!s) return;
  Painter painter;
  std::uint64_t n = 0;
  for (auto _ : state) painter.touch(s->left, n++);
}
BENCHMARK(BM_PainterOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A still screen: what one acquire with a 0 ms time-out costs (60 of them a second).
void BM_DuplicationStillScreen(benchmark::State& state) {
  auto s = setup(state, static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  if (!s) return;
  const media::CaptureTarget target = media::CaptureTarget::Monitor{s->index};
  auto made = capturer(state, *s);
  if (!made) return;
  for (auto _ : state) {
    auto frame = made->acquire_frame(target, 0);
    if (!frame || *frame) {
      state.SkipWithError("the screen is not still");
      return;
    }
  }
}
BENCHMARK(BM_DuplicationStillScreen)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMicrosecond);

// The GDI-style road for the same monitor: a full grab every frame, then the CPU conversion.
void BM_GdiGrabToNv12(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto s = setup(state, w, h);
  if (!s) return;
  auto gdi = media::GdiCapturer::create(s->services.gdi, s->services.monitors, w, h);
  if (!gdi) {
    state.SkipWithError(gdi.error().message().c_str());
    return;
  }
  std::vector<std::uint8_t> nv12(*media::nv12_size(w, h));
  for (auto _ : state) {
    const auto pixels = gdi->grab(media::CaptureTarget::Monitor{s->index});
    if (!pixels) {
      state.SkipWithError("grab failed");
      return;
    }
    media::bgra_to_nv12(*pixels, w, h, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_GdiGrabToNv12)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
