// Bare x264 against the same encoder behind the encoder-transform layer, in
// one run: 1080p60 and 1440p60, one and four threads, the x264 presets for
// the quality-vs-speed values 65 (what the encoder asks for up to 60 fps)
// and 80. Each benchmark encodes 600 pictures (ten seconds of video) one
// after another as fast as it can and reports frames per second, the
// per-picture latency (p50, p99) and the process's CPU time per picture.
//
// Three ways in:
// - BM_BareX264: x264_encoder_encode on the picture, nothing else;
// - BM_X264Transform: the transform alone, ProcessInput of a ready memory
//   sample and ProcessOutput into the reused output sample;
// - BM_WinMfSubmit: submit_nv12 as the encoder thread calls it, which also
//   copies the picture into a new memory sample, drains the transform and
//   rewrites its output.
//
// The pictures are the test pattern with fresh noise in their lower
// quarter, so that the encoder works as hard as on a busy screen. On a
// shared machine compare the rows of one run, interleaved:
//
//   winenc_bench --benchmark_counters_tabular=true --benchmark_repetitions=3
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

// x264.h needs the fixed-width integer types declared first.
#include <cstdint>

#include <x264.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "media/convert.hpp"
#include "media/test_pattern.hpp"
#include "media/winenc.hpp"
#include "media/winenc_settings.hpp"
#include "platform/linux/encoder_transforms.hpp"
#include "platform/linux/processor.hpp"
#include "platform/linux/startup.hpp"
#include "platform/mf_memory.hpp"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t fps = 60;
constexpr int pictures = 600;
constexpr int warm_up = 10;
constexpr std::size_t picture_set = 30;

std::uint32_t kbps_for(std::uint32_t width) { return width >= 2560 ? 14'000 : 8'000; }

std::vector<std::vector<std::uint8_t>> make_pictures(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> out;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> i420(*media::i420_size(w, h));
  for (std::size_t n = 0; n < picture_set; ++n) {
    media::fill_test_pattern_i420(i420, w, h, n);
    for (std::size_t y = h - h / 4; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) i420[y * w + x] = static_cast<std::uint8_t>(16 + rng() % 220);
    }
    std::vector<std::uint8_t> nv12(*media::nv12_size(w, h));
    media::i420_to_nv12(i420, w, h, nv12);
    out.push_back(std::move(nv12));
  }
  return out;
}

// CPU time of every thread of the process (the encoder's own threads included).
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, std::vector<double>& latencies_ms, double seconds, double cpu_seconds) {
  std::ranges::sort(latencies_ms);
  const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  const auto count = static_cast<double>(latencies_ms.size());
  state.counters["fps"] = count / seconds;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["cpu_ms"] = cpu_seconds * 1000 / count;
}

// `encode` takes the index of one of the pictures of make_pictures.
template <typename Encode>
void run(benchmark::State& state, Encode&& encode) {
  for (int i = 0; i < warm_up; ++i) encode(static_cast<std::size_t>(i) % picture_set);
  std::vector<double> latencies;
  latencies.reserve(pictures);
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    latencies.clear();
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < pictures; ++i) {
      const auto t0 = Clock::now();
      encode(static_cast<std::size_t>(i) % picture_set);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu_seconds = process_cpu_seconds() - cpu_start;
  }
  report(state, latencies, seconds, cpu_seconds);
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
  const auto frames = make_pictures(w, h);
  std::int64_t pts = 0;
  run(state, [&](std::size_t n) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<std::uint8_t*>(frames[n].data());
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

// The encoder set up over the x264 transform as the encoder thread does it,
// with the benchmark's thread count and quality-vs-speed value.
std::optional<media::WinMfEncoder> x264_encoder(benchmark::State& state) {
  media::WinMfServices services;
  services.transforms = platform::linux_backend::make_encoder_transforms({platform::linux_backend::SoftwareH264::X264});
  services.timers = platform::linux_backend::make_timers();
  services.com = platform::linux_backend::make_com();
  services.mf_runtime = platform::linux_backend::make_mf_runtime();
  services.processor = platform::linux_backend::make_processor();
  media::WinMfSettings in;
  in.target = media::CaptureTarget::TestPattern{};
  in.width = static_cast<std::uint32_t>(state.range(0));
  in.height = static_cast<std::uint32_t>(state.range(1));
  in.fps = fps;
  in.start_bitrate = kbps_for(in.width);
  in.gop = 3 * fps;
  auto encoder = media::set_up_win_mf_encoder(in, services, nullptr);
  if (!encoder) {
    state.SkipWithError(encoder.error().message().c_str());
    return std::nullopt;
  }
  const auto ui4 = [](std::int64_t v) { return platform::Variant::ui4(static_cast<std::uint32_t>(v)); };
  encoder->codec_api->set_value(platform::CodecApiProperty::AVEncNumWorkerThreads, ui4(state.range(2)));
  encoder->codec_api->set_value(platform::CodecApiProperty::AVEncCommonQualityVsSpeed, ui4(state.range(3)));
  return std::move(*encoder);
}

// The transform alone: each picture waits in a memory sample of its own,
// made before the clock starts; ProcessInput, then ProcessOutput into the
// encoder's reused output sample.
void BM_X264Transform(benchmark::State& state) {
  auto encoder = x264_encoder(state);
  if (!encoder) return;
  const auto frames =
      make_pictures(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  std::vector<std::shared_ptr<platform::MfSample>> samples;
  for (const auto& frame : frames) {
    auto buffer = std::make_shared<platform::MemoryBuffer>(static_cast<std::uint32_t>(frame.size()));
    auto locked = buffer->lock();
    std::memcpy(locked->data, frame.data(), frame.size());
    buffer->unlock();
    buffer->set_current_length(static_cast<std::uint32_t>(frame.size()));
    auto sample = std::make_shared<platform::MemorySample>();
    sample->add_buffer(buffer);
    samples.push_back(std::move(sample));
  }
  const auto duration = media::sample_duration_100ns(fps);
  std::int64_t index = 0;
  std::size_t bytes = 0;
  run(state, [&](std::size_t n) {
    samples[n]->set_sample_time(index++ * duration);
    if (!encoder->transform->process_input(0, samples[n], 0)) return;
    encoder->output_buffer->set_current_length(0);
    platform::MftOutputDataBuffer out{0, encoder->output_sample, 0, nullptr};
    if (encoder->transform->process_output(0, std::span(&out, 1)))
      bytes += *encoder->output_buffer->get_current_length();
  });
  benchmark::DoNotOptimize(bytes);
}

// The encoder's input side as the encoder thread drives it: the picture
// copied into a new memory sample, ProcessInput, the drain and the Annex B
// rewrite.
void BM_WinMfSubmit(benchmark::State& state) {
  auto encoder = x264_encoder(state);
  if (!encoder) return;
  const auto frames =
      make_pictures(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  std::size_t bytes = 0;
  run(state, [&](std::size_t n) {
    if (auto units = encoder->submit_nv12(frames[n], false)) {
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
BENCHMARK(BM_WinMfSubmit)->Apply(sizes_and_threads);

}  // namespace
