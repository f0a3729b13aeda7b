// The video pipeline's start and stop as the engine meets them: from the
// call of WinPipeline::start to the first access unit out of the pacer, and
// the stop that follows, on both roads.
//
//   transform: the linux x264 encoder transform behind the encoder thread;
//   software:  the SVT-AV1 library (skipped when it is not installed).
//
// The target is the test pattern, or with "monitor" the first monitor of the
// X display in $DISPLAY (an Xvfb started by hand), grabbed as the program
// grabs it. Counters, in ms, each the mean over the iterations, with the
// worst one as *_max: start = until start() returns; first_unit = until the
// first unit arrives (the iteration's time); stop = the bounded stop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "media/display_services.hpp"
#include "media/media_probe.hpp"
#include "media/win_pipeline.hpp"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Road {
  std::shared_ptr<const media::DisplayServices> display;
  media::PipelineServices services;
};

std::optional<Road> open_road(benchmark::State& state, bool monitor) {
  std::shared_ptr<const media::DisplayServices> display;
  if (monitor) {
    if (std::getenv("DISPLAY") == nullptr) {
      state.SkipWithError("no DISPLAY");
      return std::nullopt;
    }
    auto opened = media::open_linux_display_services();
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return std::nullopt;
    }
    display = std::make_shared<const media::DisplayServices>(std::move(*opened));
  } else {
    // The test pattern needs no screen: services without a display behind them.
    display = std::make_shared<const media::DisplayServices>();
  }
  Road road{display, media::linux_pipeline_services(display)};
  if (!monitor) road.services.monitor_sizes = [] { return std::vector<media::MonitorSize>(); };
  return road;
}

void start_to_first_unit(benchmark::State& state, bool software, bool monitor) {
  if (software && media::svtav1_api() == nullptr) {
    state.SkipWithError("no SVT-AV1 library");
    return;
  }
  auto road = open_road(state, monitor);
  if (!road) return;
  const media::EncodeSettings settings{
      .target = monitor ? media::CaptureTarget(media::CaptureTarget::Monitor{0})
                        : media::CaptureTarget(media::CaptureTarget::TestPattern{}),
      .width = static_cast<std::uint32_t>(state.range(0)),
      .height = static_cast<std::uint32_t>(state.range(1)),
      .fps = 60,
      .bitrate = 8000,
      .gop = 180,
      .force_software = software,
      .dxgi = true,
      .codec = media::VideoCodec::H264,
  };
  const media::MediaProbe probe;  // H.264 through the plain transform, as on this system
  double start_sum = 0, stop_sum = 0, first_sum = 0, first_max = 0, stop_max = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    auto started = media::WinPipeline::start(settings, probe, road->services);
    const auto returned = Clock::now();
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    auto units = started->take_units();
    auto unit = units->recv_for(std::chrono::seconds(10));
    const auto first = Clock::now();
    if (!unit) {
      state.SkipWithError("no access unit within 10 s");
      return;
    }
    media::stop_video_pipeline_now(*started);
    const auto stopped = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(first - began).count());
    start_sum += ms(returned - began);
    first_sum += ms(first - began);
    stop_sum += ms(stopped - first);
    first_max = std::max(first_max, ms(first - began));
    stop_max = std::max(stop_max, ms(stopped - first));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["start"] = start_sum / n;
  state.counters["first_unit"] = first_sum / n;
  state.counters["first_unit_max"] = first_max;
  state.counters["stop"] = stop_sum / n;
  state.counters["stop_max"] = stop_max;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->ArgNames({"w", "h"});
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
}

BENCHMARK_CAPTURE(start_to_first_unit, transform, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(start_to_first_unit, software, true, false)->Apply(sizes);
BENCHMARK_CAPTURE(start_to_first_unit, transform_monitor, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(start_to_first_unit, software_monitor, true, true)->Apply(sizes);

}  // namespace
