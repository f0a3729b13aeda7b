/*
 * Drives the encoder thread one pass at a time. Each pass, a Pass object picks a picture from the
 * test pattern, zero-copy duplication, staging duplication or GDI. The loop then applies any
 * changed bitrate and pending key-frame request, submits the picture to WinMfEncoder as a texture
 * or as NV12 memory, and sends each resulting unit through the shared sender. The loop owns the
 * NV12 buffers that Pass writes by reference, and Pass may clear the borrowed capturer for good.
 * schedule_next_pass paces passes against a deadline on the injected clock.
 */
#include "media/winenc_loop.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "base/log.hpp"
#include "media/convert.hpp"
#include "media/pace.hpp"
#include "media/test_pattern.hpp"
#include "media/winenc_settings.hpp"

namespace velto::media {

using std::chrono::nanoseconds;
using Texture = std::shared_ptr<platform::D3d11Texture2D>;

namespace {

constexpr auto no_picture_sleep = std::chrono::milliseconds(5);
constexpr std::uint32_t first_acquire_timeout_ms = 16;

// What a pass encodes: nothing, the NV12 frame in memory, or a texture.
struct NoPicture {};
struct FromMemory {};
using Picture = std::variant<NoPicture, FromMemory, Texture>;

class Pass {
 public:
  Pass(const WinMfThreadInputs& in, WinMfEncoder& encoder, std::unique_ptr<DuplicationCapturer>& capturer,
       std::optional<GdiCapturer>& gdi, std::vector<std::uint8_t>& nv12, std::vector<std::uint8_t>& test,
       bool have_frame)
      : in_(in), encoder_(encoder), capturer_(capturer), gdi_(gdi), nv12_(nv12), test_(test), have_frame_(have_frame) {}

  Picture obtain(std::uint64_t frame_index) {
    // Before the first picture, an acquire waits up to 16 ms for one. Afterwards it polls with a
    // zero timeout, so a pass never blocks on an unchanged screen.
    const std::uint32_t timeout = have_frame_ ? 0 : first_acquire_timeout_ms;
    // The test pattern is drawn in I420 for frame_index and converted into the NV12 buffer on
    // every pass, ignoring every capturer.
    if (in_.settings.target.is_test_pattern()) {
      fill_test_pattern_i420(test_, in_.settings.width, in_.settings.height, frame_index);
      i420_to_nv12(test_, in_.settings.width, in_.settings.height, nv12_);
      return FromMemory{};
    }
    // On the zero-copy road, a failed acquire resets the loop's capturer through the reference, so
    // every later pass takes the GDI-only road.
    if (in_.settings.dxgi && capturer_ && encoder_.zero_copy) {
      auto acquired = capturer_->acquire_frame(in_.settings.target, timeout);
      if (!acquired) {
        // The device is gone: GDI for the rest of the thread's life.
        capturer_.reset();
        if (grab_to_nv12()) have_frame_ = true;
        return memory_if_any();
      }
      const bool window_gone = note_window_gap();
      if (capturer_->has_frame()) return capturer_->current_nv12();
      // With no new texture, the NV12 buffer is encoded again after an earlier picture. Before any
      // picture, unless the window gives none, a GDI grab is converted on the GPU, or on the CPU
      // when the upload fails.
      if (have_frame_) return FromMemory{};
      if (window_gone) return NoPicture{};
      if (auto pixels = grab()) {
        if (auto texture = capturer_->upload_bgra(*pixels, in_.settings.width, in_.settings.height))
          return std::move(*texture);
        bgra_to_nv12(*pixels, in_.settings.width, in_.settings.height, nv12_);
        return FromMemory{};
      }
      return NoPicture{};
    }
    // On the staging road, new pictures are read back into memory. An acquire error keeps the
    // capturer and, like a missing first picture, leads to the GDI fallback.
    if (capturer_) {
      // Staging: the capturer stays; a failed acquire costs this pass only.
      auto acquired = capturer_->acquire_frame(in_.settings.target, timeout);
      const bool window_gone = acquired && note_window_gap();
      if (acquired && *acquired) {
        if (capturer_->read_nv12(nv12_)) return FromMemory{};
        return gdi_fallback();
      }
      if (acquired && have_frame_) return FromMemory{};
      if (window_gone) return NoPicture{};
      return gdi_fallback();
    }
    // Without a capturer, GDI is the only source. Without GDI either, the last picture is repeated
    // if there was one.
    if (grab_to_nv12()) return FromMemory{};
    return memory_if_any();
  }

  bool have_frame() const { return have_frame_; }

 private:
  // Tells the pipeline what the capturer saw of a window target; true when
  // the window gives no picture, so that nothing of the screen stands in for it.
  bool note_window_gap() {
    if (!in_.settings.target.window()) return false;
    const WindowGap gap = capturer_->window_gap();
    if (in_.window_gap) in_.window_gap->store(gap, std::memory_order_relaxed);
    return gives_no_picture(gap);
  }
  std::optional<std::span<const std::uint8_t>> grab() {
    if (!gdi_) return std::nullopt;
    return gdi_->grab(in_.settings.target);
  }
  bool grab_to_nv12() {
    auto pixels = grab();
    if (!pixels) return false;
    bgra_to_nv12(*pixels, in_.settings.width, in_.settings.height, nv12_);
    return true;
  }
  Picture memory_if_any() const {
    if (have_frame_) return FromMemory{};
    return NoPicture{};
  }
  // A GDI picture through the GPU conversion when it works, else the CPU one.
  Picture gdi_fallback() {
    // Without a GDI grab, the previous picture is repeated. The uploaded texture reference is
    // dropped at once and the capturer's newest NV12 picture is read back. Any failure here falls
    // back to the CPU conversion.
    auto pixels = grab();
    if (!pixels) return memory_if_any();
    bool converted = false;
    if (auto texture = capturer_->upload_bgra(*pixels, in_.settings.width, in_.settings.height)) {
      texture->reset();
      converted = capturer_->read_nv12(nv12_).has_value();
    }
    if (!converted) bgra_to_nv12(*pixels, in_.settings.width, in_.settings.height, nv12_);
    return FromMemory{};
  }

  const WinMfThreadInputs& in_;
  WinMfEncoder& encoder_;
  std::unique_ptr<DuplicationCapturer>& capturer_;
  std::optional<GdiCapturer>& gdi_;
  std::vector<std::uint8_t>& nv12_;
  std::vector<std::uint8_t>& test_;
  bool have_frame_;
};

// Sets the mean and maximum bitrate to the same value, with a floor of 100 kbps (100,000 bps).
void apply_live_bitrate(platform::CodecApi* codec_api, std::uint32_t kbps) {
  if (codec_api == nullptr) return;
  const auto bps = platform::Variant::ui4(bits_per_second(std::max<std::uint32_t>(kbps, 100)));
  codec_api->set_value(platform::CodecApiProperty::AVEncCommonMeanBitRate, bps);
  codec_api->set_value(platform::CodecApiProperty::AVEncCommonMaxBitRate, bps);
}

}  // namespace

// Example at 60 fps, with an interval of 16,666,666 ns and now 10 ms past deadline D. The next
// deadline is D + 16.67 ms and 6,666,666 ns remain, so the thread sleeps 5,466,666 ns, then spins.
// If now is at or past the new deadline, there is no sleep and no spin.
PassWait schedule_next_pass(std::chrono::steady_clock::time_point deadline, nanoseconds interval,
                            std::chrono::steady_clock::time_point now) {
  constexpr nanoseconds sleep_threshold{2'000'000};
  constexpr nanoseconds wake_early{1'200'000};
  PassWait wait{deadline + interval};
  if (now < wait.deadline) {
    const auto remaining = wait.deadline - now;
    if (remaining > sleep_threshold) wait.sleep = remaining - wake_early;
    wait.spin = true;
  } else if (now - wait.deadline > 4 * interval) {
    wait.deadline = now;
  }
  return wait;
}

std::uint64_t pass_pts(std::uint64_t frame_index, std::uint32_t fps) {
  constexpr std::uint64_t second = 1'000'000'000;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // For example, frame_index 0 at 60 fps gives 1 × 10⁹ / 60 = 16,666,666 ns.
  const std::uint64_t n = frame_index == max ? max : frame_index + 1;
  const std::uint64_t product = n > max / second ? max : n * second;
  return product / std::max<std::uint32_t>(fps, 1);
}

LoopEnd run_capture_encode_loop(const WinMfThreadInputs& in, WinMfEncoder& encoder,
                                std::unique_ptr<DuplicationCapturer>& capturer, std::optional<GdiCapturer>& gdi,
                                const WinMfServices& services) {
  const base::Clock& clock = *services.clock;
  const std::size_t frame_bytes = std::size_t{in.settings.width} * in.settings.height * 3 / 2;
  std::vector<std::uint8_t> nv12_frame(frame_bytes, 0);
  std::vector<std::uint8_t> test_frame(frame_bytes, 0);
  std::uint64_t frame_index = 0;
  bool have_frame = false;
  std::uint32_t last_bitrate = in.settings.start_bitrate;
  const nanoseconds interval = frame_interval(in.settings.fps);
  auto deadline = clock.now();

  while (!in.stop->load(std::memory_order_relaxed)) {
    Pass pass(in, encoder, capturer, gdi, nv12_frame, test_frame, have_frame);
    Picture picture = pass.obtain(frame_index);
    have_frame = pass.have_frame();
    if (std::holds_alternative<NoPicture>(picture)) {
      // Only before the first picture: the deadline, the frame index and a
      // key-frame request wait for it.
      services.sleeper->sleep_for(no_picture_sleep);
      continue;
    }

    const std::uint32_t bitrate = in.bitrate->load(std::memory_order_relaxed);
    // last_bitrate is updated even without a codec API, so each change is attempted only once.
    if (bitrate != last_bitrate) apply_live_bitrate(encoder.codec_api.get(), bitrate);
    last_bitrate = bitrate;
    // Consumes the key-frame request. The pts comes from the index before it advances.
    const bool force = in.keyframe_request->exchange(false);
    const std::uint64_t pts = pass_pts(frame_index, in.settings.fps);
    ++frame_index;

    std::expected<std::vector<EncodedUnit>, MediaError> encoded = std::vector<EncodedUnit>{};
    if (auto* texture = std::get_if<Texture>(&picture)) {
      encoded = encoder.submit_texture(std::move(*texture), force);
      if (!encoded) {
        base::log::info(winenc_log_target, "Zero-copy D3D11 MFT input rejected ({}); falling back to staging NV12",
                        encoded.error());
        // The first rejected texture turns zero-copy off for good and removes the D3D manager from
        // the transform. This pass then encodes the NV12 buffer, refilled from the capturer when
        // one remains, and later passes take the staging road.
        if (encoder.zero_copy) {
          encoder.zero_copy = false;
          encoder.transform->process_message(platform::MftMessage::SetD3dManager, {});
        }
        if (capturer) capturer->read_nv12(nv12_frame);
        encoded = encoder.submit_nv12(nv12_frame, force);
      }
    } else {
      encoded = encoder.submit_nv12(nv12_frame, force);
    }
    if (!encoded) {
      base::log::warn(winenc_log_target, "WinMfEncoder encode error: {}", encoded.error());
      std::lock_guard lock(in.status->mutex);
      in.status->value = encoded.error().message();
      return LoopEnd::EncodeError;
    }

    for (auto& unit : *encoded) {
      in.frames->fetch_add(1, std::memory_order_relaxed);
      in.bytes->fetch_add(unit.data.size(), std::memory_order_relaxed);
      std::optional<UnitSender> sender;
      {
        std::lock_guard lock(in.unit_sender->mutex);
        sender = in.unit_sender->value;
      }
      if (!sender) return LoopEnd::SenderTaken;
      AccessUnit out{std::move(unit.data), unit.keyframe, interval, pts, false};
      if (!sender->send(std::move(out))) {
        std::lock_guard lock(in.unit_sender->mutex);
        in.unit_sender->value.reset();
        return LoopEnd::PacerGone;
      }
    }

    // Pacing counts from the previous deadline, not from when the pass ended, so encoding time is
    // absorbed into the wait.
    const PassWait wait = schedule_next_pass(deadline, interval, clock.now());
    deadline = wait.deadline;
    if (wait.sleep > nanoseconds::zero()) services.sleeper->sleep_for(wait.sleep);
    if (wait.spin) {
      while (clock.now() < deadline) services.processor->switch_to_thread();
    }
    have_frame = true;
  }
  return LoopEnd::Stopped;
}

}  // namespace velto::media
