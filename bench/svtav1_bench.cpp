// The whole software road at 720p30 and 1080p30: a GDI-style grab of the X
// display, BGRA to I420 on the processor, and SVT-AV1 at the pipeline's
// settings (preset 10, low delay, CBR, at most three library threads),
// with the capture and the encoder on threads of their own as in the
// pipeline. Needs an X display in $DISPLAY (an Xvfb started by hand).
//
// Counters: fps = temporal units out per second; lat_* = per-frame latency
// from the start of the grab to the unit leaving the encoder (p50, p99,
// max, in ms); enc_* = the encode call alone. "paced" grabs at 30 per
// second as the capture loop does; "flat_out" grabs as fast as the encoder
// takes pictures, for the road's top speed.
//
// An Xvfb screen shows nothing that moves, so after the grab and the
// conversion (whose costs are measured) the moving test picture, with fresh
// noise in its lower quarter, is written over the I420 picture: the encoder
// then works as hard as on a busy screen.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/channel.hpp"
#include "bench/stats.hpp"
#include "media/convert.hpp"
#include "media/gdi_capturer.hpp"
#include "media/pace.hpp"
#include "media/svtav1_encoder.hpp"
#include "media/test_pattern.hpp"
#include "platform/linux/x11.hpp"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

struct Grabbed {
  std::vector<std::uint8_t> i420;
  Clock::time_point started;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using velto::bench::percentile;

void road(benchmark::State& state, bool paced) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t fps = 30;
  const auto seconds = std::chrono::seconds(state.range(2));
  auto display = platform::linux_backend::open_x11_display();
  if (!display) {
    state.SkipWithError(display.error().message().c_str());
    return;
  }
  auto encoder = media::SvtAv1Encoder::create(w, h, fps, 6000, 3 * fps);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  // Let the ready second instance finish starting, as it has in a running pipeline.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  for (auto _ : state) {
    auto [to_encoder, from_capture] = base::make_channel<Grabbed>(4);
    std::atomic<bool> stop{false};
    std::vector<double> grab_ms;
    std::thread capture([&, to_encoder = std::move(to_encoder)]() mutable {
      auto gdi = media::GdiCapturer::create(platform::linux_backend::make_x11_gdi(*display),
                                            platform::linux_backend::make_x11_monitors(*display), w, h);
      if (!gdi) return;
      auto next = Clock::now();
      std::vector<std::uint8_t> content(std::size_t{w} * h * 3 / 2);
      std::uint32_t noise = 1;
      for (std::uint64_t n = 0; !stop.load(); ++n) {
        Grabbed g{std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2), Clock::now()};
        if (auto pixels = gdi->grab(media::CaptureTarget::Monitor{0})) media::bgra_to_i420(*pixels, w, h, g.i420);
        grab_ms.push_back(ms(Clock::now() - g.started));
        media::fill_test_pattern_i420(content, w, h, n);
        for (std::size_t i = std::size_t{w} * h * 3 / 4; i < std::size_t{w} * h; ++i) {
          noise = noise * 1664525u + 1013904223u;
          content[i] = static_cast<std::uint8_t>(16 + (noise >> 24) % 200);
        }
        std::copy(content.begin(), content.end(), g.i420.begin());
        if (!to_encoder.send(std::move(g))) return;
        if (paced) {
          next += media::frame_interval(fps);
          std::this_thread::sleep_until(next);
        }
      }
    });

    std::vector<double> latency, encode_ms;
    std::deque<Clock::time_point> inside;  // grab starts of pictures whose unit is not out yet
    std::size_t units = 0;
    const auto begin = Clock::now();
    while (Clock::now() - begin < seconds) {
      auto got = from_capture.recv_for(std::chrono::seconds(1));
      if (!got) break;
      // Only the newest waiting picture is encoded, as the encoder thread does.
      while (auto newer = from_capture.try_recv()) got = std::move(*newer);
      inside.push_back(got->started);
      const auto t0 = Clock::now();
      auto out = (*encoder)->encode(got->i420, false);
      const auto t1 = Clock::now();
      if (!out) {
        state.SkipWithError(out.error().c_str());
        break;
      }
      encode_ms.push_back(ms(t1 - t0));
      for (std::size_t i = 0; i < out->size() && !inside.empty(); ++i) {
        latency.push_back(ms(t1 - inside.front()));
        inside.pop_front();
        ++units;
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    stop.store(true);
    from_capture.close();
    capture.join();

    state.counters["fps"] = static_cast<double>(units) / elapsed;
    state.counters["lat_p50"] = percentile(latency, 0.50);
    state.counters["lat_p99"] = percentile(latency, 0.99);
    state.counters["lat_max"] = percentile(latency, 1.0);
    state.counters["enc_p50"] = percentile(encode_ms, 0.50);
    state.counters["enc_p99"] = percentile(encode_ms, 0.99);
    state.counters["grab_p50"] = percentile(grab_ms, 0.50);
  }
}

void BM_SoftwareRoadPaced(benchmark::State& state) { road(state, true); }
void BM_SoftwareRoadFlatOut(benchmark::State& state) { road(state, false); }
// Width, height, seconds.
BENCHMARK(BM_SoftwareRoadPaced)
    ->Args({1280, 720, 10})
    ->Args({1920, 1080, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SoftwareRoadFlatOut)
    ->Args({1280, 720, 10})
    ->Args({1920, 1080, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Starting one SVT-AV1 instance at the pipeline's settings, and freeing it
// after one picture: what moving the stream to a new instance costs.
void BM_SvtAv1InstanceStart(benchmark::State& state) {
  const auto context = media::default_svtav1_context();
  if (context.api == nullptr) {
    state.SkipWithError("no SVT-AV1 library");
    return;
  }
  const auto s = media::clamp_svtav1_settings(static_cast<std::uint32_t>(state.range(0)),
                                              static_cast<std::uint32_t>(state.range(1)), 30, 6000, 90);
  std::vector<std::uint8_t> picture(media::svtav1_picture_size(s));
  media::fill_test_pattern_i420(picture, s.width, s.height, 0);
  std::vector<double> release_ms;
  for (auto _ : state) {
    auto instance = media::SvtAv1Instance::create(context, s);
    if (!instance) {
      state.SkipWithError(instance.error().c_str());
      return;
    }
    (void)(*instance)->send(picture);
    state.PauseTiming();
    const auto t0 = Clock::now();
    instance->reset();
    release_ms.push_back(ms(Clock::now() - t0));
    state.ResumeTiming();
  }
  state.counters["release_ms"] = percentile(release_ms, 0.5);
}
BENCHMARK(BM_SvtAv1InstanceStart)->Args({1280, 720})->Args({1920, 1080})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A running encoder asked for a key frame every second: the encode call
// that moves the stream to the ready instance (it collects the old
// instance's last packet first) against the ordinary calls around it.
void BM_SvtAv1ForcedKeyStall(benchmark::State& state) {
  const auto context = media::default_svtav1_context();
  if (context.api == nullptr) {
    state.SkipWithError("no SVT-AV1 library");
    return;
  }
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t fps = 30;
  auto encoder = media::SvtAv1Encoder::create(w, h, fps, 6000, 3 * fps, context);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  std::vector<std::uint8_t> picture(std::size_t{w} * h * 3 / 2);
  std::vector<double> forced_ms, plain_ms;
  std::vector<double> key_delay;  // encode calls from the request to the key frame
  for (auto _ : state) {
    auto next = Clock::now();
    int since_request = -1;
    for (std::uint64_t n = 0; n < 10 * fps; ++n) {
      media::fill_test_pattern_i420(picture, w, h, n);
      // The first second lets the ready instance come up.
      const bool force = n >= fps && n % fps == 0;
      const auto t0 = Clock::now();
      auto out = (*encoder)->encode(picture, force);
      const auto t1 = Clock::now();
      if (!out) {
        state.SkipWithError(out.error().c_str());
        return;
      }
      (force ? forced_ms : plain_ms).push_back(ms(t1 - t0));
      if (force) since_request = 0;
      if (since_request >= 0) {
        const bool key = std::any_of(out->begin(), out->end(), [](const auto& p) { return p.key; });
        if (key) {
          key_delay.push_back(since_request + 1);
          since_request = -1;
        } else {
          ++since_request;
        }
      }
      next += media::frame_interval(fps);
      std::this_thread::sleep_until(next);
    }
  }
  state.counters["forced_p50"] = percentile(forced_ms, 0.5);
  state.counters["forced_max"] = percentile(forced_ms, 1.0);
  state.counters["plain_p50"] = percentile(plain_ms, 0.5);
  state.counters["plain_p99"] = percentile(plain_ms, 0.99);
  state.counters["key_calls_p50"] = percentile(key_delay, 0.5);
  state.counters["key_calls_max"] = percentile(key_delay, 1.0);
}
BENCHMARK(BM_SvtAv1ForcedKeyStall)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
