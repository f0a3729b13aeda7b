// The H.264 encoder transform over x264 against bare x264 with the same
// settings, in one run: 1080p60 and 1440p60, one and four threads. Each
// benchmark encodes 600 pictures (ten seconds of video) one after another
// as fast as it can and reports frames per second and the per-picture
// latency (p50, p99) as counters.
//
// The pictures are the test pattern with fresh noise in their lower
// quarter, so that the encoder works as hard as on a busy screen.
//
//   winenc_bench --benchmark_filter=. --benchmark_counters_tabular=true

// x264.h needs the fixed-width integer types declared first.
#include <cstdint>

#include <x264.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "media/convert.hpp"
#include "media/test_pattern.hpp"
#include "media/winenc.hpp"
#include "media/winenc_settings.hpp"
#include "platform/linux/encoder_transforms.hpp"
#include "platform/linux/processor.hpp"
#include "platform/linux/startup.hpp"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t fps = 60;
constexpr int pictures = 600;
constexpr int warm_up = 10;

std::uint32_t kbps_for(std::uint32_t width) { return width >= 2560 ? 14'000 : 8'000; }

std::vector<std::vector<std::uint8_t>> make_pictures(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> out;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> i420(*media::i420_size(w, h));
  for (int n = 0; n < 30; ++n) {
    media::fill_test_pattern_i420(i420, w, h, static_cast<std::uint64_t>(n));
    for (std::size_t y = h - h / 4; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) i420[y * w + x] = static_cast<std::uint8_t>(16 + rng() % 220);
    }
    std::vector<std::uint8_t> nv12(*media::nv12_size(w, h));
    media::i420_to_nv12(i420, w, h, nv12);
    out.push_back(std::move(nv12));
  }
  return out;
}

void report(benchmark::State& state, std::vector<double>& latencies_ms, double seconds) {
  std::ranges::sort(latencies_ms);
  const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  state.counters["fps"] = static_cast<double>(latencies_ms.size()) / seconds;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

template <typename Encode>
void run(benchmark::State& state, std::uint32_t w, std::uint32_t h, Encode&& encode) {
  const auto frames = make_pictures(w, h);
  for (int i = 0; i < warm_up; ++i) encode(frames[static_cast<std::size_t>(i) % frames.size()]);
  std::vector<double> latencies;
  latencies.reserve(pictures);
  double seconds = 0;
  for (auto _ : state) {
    latencies.clear();
    const auto start = Clock::now();
    for (int i = 0; i < pictures; ++i) {
      const auto t0 = Clock::now();
      encode(frames[static_cast<std::size_t>(i) % frames.size()]);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  report(state, latencies, seconds);
}

// Bare x264 with the transform's settings: the preset for the
// quality-vs-speed value (65 "ultrafast", as the encoder asks up to 60 fps;
// 80 "superfast"), zero latency, NV12, Main with CABAC, no B-frames, no
// scene-cut key frames, a one-second VBV at the mean rate.
void BM_BareX264(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto threads = static_cast<int>(state.range(2));
  x264_param_t p;
  const auto quality = static_cast<std::uint32_t>(state.range(3));
  x264_param_default_preset(&p, quality <= 65 ? "ultrafast" : "superfast", "zerolatency");
  p.i_log_level = X264_LOG_WARNING;
  p.i_threads = threads;
  p.i_width = static_cast<int>(w);
  p.i_height = static_cast<int>(h);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  p.i_scenecut_threshold = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_cabac = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(kbps_for(w));
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
  p.i_keyint_max = 3 * fps;
  p.i_keyint_min = 1;
  x264_param_apply_profile(&p, "main");
  x264_t* encoder = x264_encoder_open(&p);
  if (encoder == nullptr) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  std::int64_t pts = 0;
  run(state, w, h, [&](const std::vector<std::uint8_t>& frame) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<std::uint8_t*>(frame.data());
    in.img.plane[1] = in.img.plane[0] + std::size_t{w} * h;
    in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(w);
    in.i_pts = pts;
    pts += 166'666;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &in, &out));
  });
  x264_encoder_close(encoder);
}

// The same pictures through the encoder transform as the encoder thread
// drives it: a memory sample per picture, ProcessInput, the drain and the
// Annex B rewrite.
void BM_X264Transform(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto threads = static_cast<std::uint32_t>(state.range(2));
  media::WinMfServices services;
  services.transforms = platform::linux_backend::make_encoder_transforms({platform::linux_backend::SoftwareH264::X264});
  services.timers = platform::linux_backend::make_timers();
  services.com = platform::linux_backend::make_com();
  services.mf_runtime = platform::linux_backend::make_mf_runtime();
  services.processor = platform::linux_backend::make_processor();
  media::WinMfSettings in;
  in.target = media::CaptureTarget::TestPattern{};
  in.width = w;
  in.height = h;
  in.fps = fps;
  in.start_bitrate = kbps_for(w);
  in.gop = 3 * fps;
  auto encoder = media::set_up_win_mf_encoder(in, services, nullptr);
  if (!encoder) {
    state.SkipWithError(encoder.error().text().c_str());
    return;
  }
  encoder->codec_api->set_value(platform::CodecApiProperty::AVEncNumWorkerThreads, platform::Variant::ui4(threads));
  encoder->codec_api->set_value(platform::CodecApiProperty::AVEncCommonQualityVsSpeed,
                                platform::Variant::ui4(static_cast<std::uint32_t>(state.range(3))));
  std::size_t bytes = 0;
  run(state, w, h, [&](const std::vector<std::uint8_t>& frame) {
    auto units = encoder->submit_nv12(frame, false);
    if (units) {
      for (const auto& u : *units) bytes += u.data.size();
    }
  });
  benchmark::DoNotOptimize(bytes);
}

void sizes_and_threads(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{2560, 1440}}) {
    for (const int threads : {1, 4}) {
      for (const int quality : {65, 80}) b->Args({w, h, threads, quality});
    }
  }
  b->ArgNames({"w", "h", "threads", "quality"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_BareX264)->Apply(sizes_and_threads);
BENCHMARK(BM_X264Transform)->Apply(sizes_and_threads);

}  // namespace
