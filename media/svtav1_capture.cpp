#include "media/svtav1_capture.hpp"

#include <thread>

#include "base/log.hpp"
#include "media/convert.hpp"
#include "media/display.hpp"
#include "media/display_services.hpp"
#include "media/encoder_flag.hpp"
#include "media/media_startup.hpp"
#include "platform/linux/startup.hpp"
#include "platform/linux/x11.hpp"

namespace velto::media {

namespace {

constexpr std::chrono::nanoseconds spin_margin{1'200'000};
constexpr std::chrono::nanoseconds sleep_threshold{2'000'000};
constexpr std::uint32_t first_picture_timeout_ms = 16;

// Desktop duplication as the loop sees it: errors are only a reason to use
// GDI for the cycle, so their texts stay with the capturer.
class DxgiDuplicationSource final : public DuplicationSource {
 public:
  explicit DxgiDuplicationSource(std::unique_ptr<D3d11DxgiCapturer> capturer) : capturer_(std::move(capturer)) {}

  Acquired acquire_frame(const CaptureTarget& target, std::uint32_t timeout_ms) override {
    auto acquired = capturer_->acquire_frame(target, timeout_ms);
    if (!acquired) return Acquired::Error;
    return *acquired ? Acquired::NewPicture : Acquired::NoNewPicture;
  }
  WindowGap window_gap() const override { return capturer_->window_gap(); }
  bool read_nv12(std::span<std::uint8_t> scratch) override { return capturer_->read_nv12(scratch).has_value(); }
  bool upload_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) override {
    return capturer_->upload_bgra(pixels, width, height).has_value();
  }

 private:
  std::unique_ptr<D3d11DxgiCapturer> capturer_;
};

}  // namespace

std::unique_ptr<DuplicationSource> duplication_source(std::unique_ptr<D3d11DxgiCapturer> capturer) {
  return std::make_unique<DxgiDuplicationSource>(std::move(capturer));
}

SoftwareCaptureSources default_capture_sources() {
  SoftwareCaptureSources sources;
  sources.open_duplication = [](const CaptureTarget& target, std::uint32_t width, std::uint32_t height,
                                std::uint32_t fps) -> std::unique_ptr<DuplicationSource> {
    // Its own connection to the display, kept by the capturer. Without a
    // display the capturer cannot be made, and says so as it would itself.
    auto services = open_linux_display_services();
    if (!services) {
      base::log::warn("velto_media::winenc", "D3d11DxgiCapturer::new failed: {}", services.error());
      return nullptr;
    }
    auto start = D3d11DxgiCapturer::create(*services, target, width, height, fps);
    if (!start.capturer) return nullptr;
    return duplication_source(std::move(start.capturer));
  };
  sources.open_gdi = [](std::uint32_t width, std::uint32_t height) -> std::optional<GdiCapturer> {
    auto display = platform::linux_backend::open_x11_display();
    if (!display) return std::nullopt;
    auto capturer = GdiCapturer::create(platform::linux_backend::make_x11_gdi(*display),
                                        platform::linux_backend::make_x11_monitors(*display), width, height);
    if (!capturer) return std::nullopt;
    return std::move(*capturer);
  };
  return sources;
}

CaptureLoopEnv default_capture_env() {
  static const auto timers = platform::linux_backend::make_timers();
  static const auto com = platform::linux_backend::make_com();
  return CaptureLoopEnv{
      .clock = &base::system_clock(),
      .sleeper = &base::system_sleeper(),
      .yield = [] { std::this_thread::yield(); },
      .register_flag = [](const SharedFlag& stop) { return register_encoder_flag(stop); },
      .timers = timers.get(),
      .com = com.get(),
  };
}

void wait_for_deadline(const CaptureLoopEnv& env, std::chrono::steady_clock::time_point deadline) {
  const auto now = env.clock->now();
  if (now >= deadline) return;
  // The system's sleeps end late by up to a timer tick: sleep most of the
  // way, then spin on the clock for the rest.
  if (deadline - now > sleep_threshold) env.sleeper->sleep_for(deadline - now - spin_margin);
  while (env.clock->now() < deadline) env.yield();
}

void capture_loop(CaptureLoopInput in, const SoftwareCaptureSources& sources, const CaptureLoopEnv& env) {
  const SharedFlag done = env.register_flag(in.capture_stop);
  if (env.resolution) {
    env.resolution->raise_once(*env.timers);
  } else {
    raise_timer_resolution_once(*env.timers);
  }
  (void)env.com->co_initialize_ex(platform::coinit_multithreaded);

  const std::uint32_t w = in.width, h = in.height;
  std::unique_ptr<DuplicationSource> duplication =
      sources.open_duplication ? sources.open_duplication(in.target, w, h, in.fps) : nullptr;
  std::optional<GdiCapturer> gdi = sources.open_gdi ? sources.open_gdi(w, h) : std::nullopt;

  const std::size_t need = std::size_t{w} * h * 3 / 2;
  std::vector<std::uint8_t> scratch(need, 0);  // NV12
  const auto interval = frame_interval(in.fps);
  bool have_picture = false;
  auto deadline = env.clock->now();

  auto grab = [&]() -> std::optional<std::span<const std::uint8_t>> {
    if (!gdi) return std::nullopt;
    return gdi->grab(in.target);
  };

  while (!in.capture_stop->load()) {
    // Where this cycle's picture is: NV12 in the scratch buffer, or BGRA
    // pixels of the GDI grab to be converted straight to I420.
    bool nv12_ready = false;
    std::optional<std::span<const std::uint8_t>> bgra;
    if (duplication) {
      const auto acquired = duplication->acquire_frame(in.target, have_picture ? 0 : first_picture_timeout_ms);
      bool window_gone = false;
      if (in.target.window() && acquired != DuplicationSource::Acquired::Error) {
        const WindowGap gap = duplication->window_gap();
        if (in.window_gap) in.window_gap->store(gap, std::memory_order_relaxed);
        // Nothing of the screen stands in for a window that gives no picture.
        window_gone = gives_no_picture(gap);
      }
      const bool fresh = acquired == DuplicationSource::Acquired::NewPicture && duplication->read_nv12(scratch);
      const bool nothing_new = (acquired == DuplicationSource::Acquired::NoNewPicture && have_picture) || window_gone;
      if (fresh) {
        nv12_ready = true;
      } else if (!nothing_new) {
        if (auto pixels = grab()) {
          if (duplication->upload_bgra(*pixels, w, h) && duplication->read_nv12(scratch)) {
            nv12_ready = true;
          } else {
            bgra = pixels;
          }
        }
      }
    } else {
      bgra = grab();
    }

    if (nv12_ready || bgra) {
      Picture picture;
      if (auto reused = in.free_buffers.try_recv()) picture = std::move(*reused);
      picture.resize(need, 0);
      if (nv12_ready) {
        nv12_to_i420(scratch, w, h, picture);
      } else {
        bgra_to_i420(*bgra, w, h, picture);
      }
      // A lost encoder side only frees the picture; capturing goes on until stopped.
      (void)in.frames.send(std::move(picture));
      have_picture = true;
    }

    deadline += interval;
    const auto now = env.clock->now();
    if (now < deadline) {
      wait_for_deadline(env, deadline);
    } else if (now - deadline > 4 * interval) {
      deadline = now;
    }
  }
  // Releases the capturers, then lets a newer thread go on.
  gdi.reset();
  duplication.reset();
  done->store(true);
}

}  // namespace velto::media
