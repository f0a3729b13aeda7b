#pragma once
// The capture side of the software pipeline for a monitor or a window: the
// thread `velto-win-sck-svt` grabs the target at the frame rate with
// desktop duplication (converted to NV12 on the graphics card) or, when
// that yields nothing, with GDI, turns the picture into I420 and sends it to
// the encoder thread, reusing the buffers the encoder gives back. It paces
// itself with a sleep followed by a short spin.
//
// It never ends on its own: capture errors and a lost encoder side do not
// stop it, only its stop flag does (set when the pipeline stops, or by a
// newer encoder or capture thread through register_encoder_flag).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "media/gdi_capturer.hpp"
#include "media/media_startup.hpp"
#include "media/svtav1_worker.hpp"
#include "media/video.hpp"
#include "media/video_pipeline.hpp"
#include "platform/com.hpp"
#include "platform/timers.hpp"

namespace velto::media {

// What the loop needs of desktop duplication.
class DuplicationSource {
 public:
  enum class Acquired { NewPicture, NoNewPicture, Error };

  virtual ~DuplicationSource() = default;
  // Waits at most `timeout_ms` for a new picture of `target`, converted to
  // NV12 at the encode size on the graphics card.
  virtual Acquired acquire_frame(const CaptureTarget& target, std::uint32_t timeout_ms) = 0;
  // What the last acquire saw of a window target (NoGap for a monitor).
  virtual WindowGap window_gap() const = 0;
  // Copies the newest NV12 picture into `scratch` (width·height·3/2 bytes).
  virtual bool read_nv12(std::span<std::uint8_t> scratch) = 0;
  // Converts a BGRA picture of the encode size to NV12 on the graphics card,
  // for read_nv12 to read back.
  virtual bool upload_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) = 0;
};

class D3d11DxgiCapturer;
// Desktop duplication through the screen capture's duplication capturer.
std::unique_ptr<DuplicationSource> duplication_source(std::unique_ptr<D3d11DxgiCapturer> capturer);

// Where the loop's pictures come from. Either may give nothing; the loop
// then does without (and with neither only paces).
struct SoftwareCaptureSources {
  // Desktop duplication of the target at the encode size and rate; null when
  // it cannot be set up (it reports its own problems).
  std::function<std::unique_ptr<DuplicationSource>(const CaptureTarget& target, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps)>
      open_duplication;
  // The GDI grabber at the encode size.
  std::function<std::optional<GdiCapturer>(std::uint32_t width, std::uint32_t height)> open_gdi;
};

// The sources of this system: desktop duplication and GDI-style grabs of the
// X display ($DISPLAY), each on its own connection.
SoftwareCaptureSources default_capture_sources();

// The clock, the waits and the process-wide services the loop uses; tests
// drive them by hand.
struct CaptureLoopEnv {
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
  std::function<void()> yield;  // SwitchToThread
  std::function<SharedFlag(const SharedFlag&)> register_flag;
  platform::Timers* timers = nullptr;
  platform::Com* com = nullptr;
  TimerResolution* resolution = nullptr;  // the process's own when unset
};

CaptureLoopEnv default_capture_env();

struct CaptureLoopInput {
  CaptureTarget target;
  std::uint32_t width = 64;  // clamped: even, at least 64
  std::uint32_t height = 64;
  std::uint32_t fps = 1;  // at least 1
  SharedFlag capture_stop;
  base::Sender<Picture> frames;
  base::Receiver<Picture> free_buffers;
  SharedWindowGap window_gap{};  // told what each look saw of a window target
};

// Sleep to within 1.2 ms of the deadline when more than 2 ms remain, then
// yield until the clock reaches it.
void wait_for_deadline(const CaptureLoopEnv& env, std::chrono::steady_clock::time_point deadline);

// The body of `velto-win-sck-svt`.
void capture_loop(CaptureLoopInput input, const SoftwareCaptureSources& sources, const CaptureLoopEnv& env);

}  // namespace velto::media
