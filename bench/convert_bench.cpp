// CPU colour conversion on one core, and the GDI grab feeding it. The grab
// benchmarks need an X display in $DISPLAY (for example an Xvfb started by
// hand); without one they are skipped.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "media/convert.hpp"
#include "media/gdi_capturer.hpp"
#include "media/test_pattern.hpp"
#include "platform/linux/x11.hpp"

namespace {

using namespace velto;

// Fills w × h × 4 BGRA bytes from a fixed seed, so every run converts the same content. For
// example, 1920 × 1080 gives 8,294,400 bytes. The std::size_t{w} widens the product before it is
// multiplied.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  std::mt19937 rng(1);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void convert(benchmark::State& state, bool nv12) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto src = picture(w, h);
  // One buffer of the I420 size serves both conversions. The dereference assumes i420_size gives a
  // value for the benchmark's sizes.
  std::vector<std::uint8_t> dst(*media::i420_size(w, h));
  for (auto _ : state) {
    if (nv12) {
      media::bgra_to_nv12(src, w, h, dst);
    } else {
      media::bgra_to_i420(src, w, h, dst);
    }
    benchmark::DoNotOptimize(dst.data());
    // Makes the writes into dst count as seen, so the conversion cannot be dropped as unused work.
    benchmark::ClobberMemory();
  }
  // Throughput counts the BGRA input, not the output: 8,294,400 bytes per iteration at 1080p.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}

void BM_BgraToNv12(benchmark::State& state) { convert(state, true); }
void BM_BgraToI420(benchmark::State& state) { convert(state, false); }
BENCHMARK(BM_BgraToNv12)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToI420)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

// Each instruction set at 1080p (0 the pixel loop, 1 SSE2, 2 AVX2 where the processor has it).
void BM_BgraToNv12By(benchmark::State& state) {
  // The argument 0, 1 or 2 is cast straight to the enum. A level above best_simd() is skipped: on
  // a processor whose best is SSE2 (1), argument 2 reports the error instead of timing.
  const auto simd = static_cast<media::detail::Simd>(state.range(0));
  if (simd > media::detail::best_simd()) {
    state.SkipWithError("not on this processor");
    return;
  }
  const std::uint32_t w = 1920, h = 1080;
  const auto src = picture(w, h);
  std::vector<std::uint8_t> dst(*media::nv12_size(w, h));
  for (auto _ : state) {
    media::detail::bgra_to_nv12_with(simd, src, w, h, dst);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BgraToNv12By)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_I420ToNv12(benchmark::State& state) {
  const std::uint32_t w = 1920, h = 1080;
  // A constant-filled I420 source, with the destination the same size.
  std::vector<std::uint8_t> src(*media::i420_size(w, h), 7), dst(src.size());
  for (auto _ : state) {
    media::i420_to_nv12(src, w, h, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_I420ToNv12)->Unit(benchmark::kMillisecond);

void BM_TestPattern(benchmark::State& state) {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> buffer(*media::i420_size(w, h));
  // Each iteration gets the next frame number, so consecutive patterns are not identical.
  std::uint64_t n = 0;
  for (auto _ : state) {
    media::fill_test_pattern_i420(buffer, w, h, n++);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_TestPattern)->Unit(benchmark::kMillisecond);

// Grab the whole first monitor into a section of the encode size, and
// convert it when asked. A monitor of that size is copied by the server
// straight into the section; another size is stretched.
void grab(benchmark::State& state, bool shm, bool then_convert) {
  // Without a display the benchmark is skipped with a message rather than failing.
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  // The second field asks for shared-memory grabs; the label set at the end reports what the
  // opened display actually uses.
  auto display = platform::linux_backend::open_x11_display({std::nullopt, shm});
  if (!display) {
    state.SkipWithError(display.error().message().c_str());
    return;
  }
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto capturer = media::GdiCapturer::create(platform::linux_backend::make_x11_gdi(*display),
                                             platform::linux_backend::make_x11_monitors(*display), w, h);
  if (!capturer) {
    state.SkipWithError(capturer.error().message().c_str());
    return;
  }
  std::vector<std::uint8_t> nv12(*media::nv12_size(w, h));
  for (auto _ : state) {
    // Only the first monitor is grabbed, at the w × h given by the arguments. One failed grab ends
    // the whole benchmark with an error.
    const auto pixels = capturer->grab(media::CaptureTarget::Monitor{0});
    if (!pixels) {
      state.SkipWithError("grab failed");
      return;
    }
    // Without conversion the nv12 buffer stays untouched, so only the grab is timed.
    if (then_convert) media::bgra_to_nv12(*pixels, w, h, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
  // The label comes from the display itself, not from the shm argument.
  state.SetLabel(platform::linux_backend::x11_uses_shm(**display) ? "shm" : "XGetImage");
}

void BM_GrabShm(benchmark::State& state) { grab(state, true, false); }
void BM_GrabShmToNv12(benchmark::State& state) { grab(state, true, true); }
void BM_GrabGetImageToNv12(benchmark::State& state) { grab(state, false, true); }
BENCHMARK(BM_GrabShm)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabShmToNv12)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
// The XGetImage path runs only at 1080p.
BENCHMARK(BM_GrabGetImageToNv12)->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
