/*
 * Builds the two SVT-AV1 front ends along one shared path: start_front_end creates the encoder, a
 * frame pacer fed by a bounded channel, and the SvtAv1Shared block of atomics and guarded values,
 * then moves the encoder into a named thread that runs the caller's body. The returned handle
 * holds the same shared pointers, so stop, key-frame and bit-rate requests written through it
 * reach the thread, and the thread's frame, byte and status figures are read back through it.
 * Encoded packets reach the pacer through pass_on, and clearing the guarded sender with end_units
 * ends the pacer's input. svtav1_pts and pictures_differ are standalone helpers for timing and
 * change detection.
 */
#include "media/svtav1_front_end.hpp"

#include <cstring>
#include <limits>

#include "base/thread.hpp"
#include "media/svtav1_encoder.hpp"

namespace velto::media {

// Each field is its own shared allocation, so the handle and the thread hold the same values; the
// sender starts out present.
SvtAv1Shared SvtAv1Shared::make(std::uint32_t bitrate, UnitSender sender) {
  auto unit_sender = std::make_shared<Guarded<std::optional<UnitSender>>>();
  unit_sender->value = std::move(sender);
  return SvtAv1Shared{
      .stop = std::make_shared<std::atomic<bool>>(false),
      .keyframe_request = std::make_shared<std::atomic<bool>>(false),
      .bitrate = std::make_shared<std::atomic<std::uint32_t>>(bitrate),
      .unit_sender = std::move(unit_sender),
      .frames = std::make_shared<std::atomic<std::uint64_t>>(0),
      .bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .status = std::make_shared<Guarded<std::string>>(),
  };
}

std::uint64_t svtav1_pts(std::uint64_t n, std::uint32_t fps) {
  constexpr std::uint64_t second = 1'000'000'000;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Gives the time at the end of picture n by counting n+1 pictures of 1e9/fps each; an n already
  // at its maximum is not incremented, so it cannot wrap. Example: n=0 and fps=30 give
  // 1,000,000,000/30 = 33,333,333.
  const std::uint64_t pictures = n == most ? n : n + 1;
  // Saturates instead of overflowing: above most/second pictures the product is pinned at the
  // maximum, and an fps of 0 divides as 1.
  const std::uint64_t product = pictures > most / second ? most : pictures * second;
  return product / std::max(fps, 1u);
}

bool pictures_differ(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return true;
  const std::size_t length = a.size();
  // Sampling only shortens the path to true: when every sample matches, the full comparison below
  // still decides, so the answer always equals a plain memcmp.
  if (length >= 4096) {
    // A moving screen differs almost everywhere: a few samples find it
    // without reading the whole picture.
    const std::size_t stride = length / 512;
    for (std::size_t at = 0; at + 8 <= length; at += stride) {
      if (std::memcmp(a.data() + at, b.data() + at, 8) != 0) return true;
    }
  }
  return std::memcmp(a.data(), b.data(), length) != 0;
}

bool pass_on(const SvtAv1Shared& shared, const SvtAv1Packet& packet, std::uint64_t pts,
             std::chrono::nanoseconds interval) {
  // Frames and bytes are counted before the sender is checked, so a packet produced after the
  // units ended still shows in the figures.
  shared.frames->fetch_add(1);
  shared.bytes->fetch_add(packet.data.size());
  std::optional<UnitSender> sender;
  {
    std::lock_guard lock(shared.unit_sender->mutex);
    // The sender is copied under the lock and used outside it, so the send does not hold the mutex
    // that end_units takes.
    sender = shared.unit_sender->value;
  }
  if (!sender) return false;
  AccessUnit unit;
  unit.data = packet.data;
  unit.keyframe = packet.key;
  unit.duration = interval;
  unit.pts = pts;
  if (sender->send(std::move(unit))) return true;
  // A refused send clears the shared sender, so every later call returns false at the check above
  // without sending.
  detail::end_units(shared);
  return false;
}

namespace detail {

void end_units(const SvtAv1Shared& shared) {
  std::lock_guard lock(shared.unit_sender->mutex);
  // Resetting the optional drops the shared copy of the sender; a copy that pass_on took just
  // before lives on until its send returns.
  shared.unit_sender->value.reset();
}

}  // namespace detail

std::string svtav1_description(const SvtAv1Settings& s) {
  return fmt::format(
      "svtav1_ffi width={} height={} fps={} bitrate={} gop={} rtc=1 preset=13 rc=cbr pred-struct=low-delay", s.width,
      s.height, s.fps, s.bitrate, s.gop);
}

namespace {

// What both front ends build around their thread.
struct Started {
  SvtAv1EncoderHandle handle;
  UnitReceiver units;
};

template <typename Body>
std::expected<Started, std::string> start_front_end(const EncodeSettings& settings, CaptureBackend capture,
                                                    const SvtAv1Context& context, const char* thread_name, Body body) {
  auto encoder =
      SvtAv1Encoder::create(settings.width, settings.height, settings.fps, settings.bitrate, settings.gop, context);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  // The settings are read back from the encoder, so the pacer, the shared bit rate and the
  // description all use the encoder's values rather than the raw request.
  const SvtAv1Settings s = (*encoder)->settings();

  auto [to_pacer, pacer_in] = base::make_channel<AccessUnit>(svtav1_units_capacity);
  auto [pacer_out, units] = base::make_channel<AccessUnit>(pacer_to_engine_capacity);
  // The pacer starts before the encoder thread; if it cannot start, its sender goes out of scope
  // with this function and the encoder is released here rather than on a thread.
  if (auto pacer = FramePacer::spawn(FramePacer{std::move(pacer_in), std::move(pacer_out), s.fps}); !pacer) {
    return std::unexpected(fmt::format("svtav1 pacer thread: {}", pacer.error()));
  }
  // From here the pacer's input sender lives only inside the shared block, so end_units is what
  // closes it.
  SvtAv1Shared shared = SvtAv1Shared::make(s.bitrate, std::move(to_pacer));

  // The thread owns the encoder: it is released there, when the thread ends.
  auto thread =
      base::spawn_thread(thread_name, [shared, encoder = std::move(*encoder), body = std::move(body)]() mutable {
        // An exception ends the encoder as an encode error does: its text
        // is the status, and the pacer sees the end of its input.
        if (const auto failure = base::run_guarded([&] { body(*encoder, shared); })) {
          {
            // The status is written under its mutex because the handle holds the same guarded
            // string and reads it from another thread.
            std::lock_guard lock(shared.status->mutex);
            shared.status->value = *failure;
          }
          detail::end_units(shared);
        }
        encoder.reset();
      });
  if (!thread) {
    // Dropping the sender ends the pacer.
    detail::end_units(shared);
    return std::unexpected(fmt::format("svtav1 thread spawn: {}", thread.error()));
  }

  // Copying every shared pointer into the handle is what lets the caller signal the thread and
  // read its counters.
  SvtAv1EncoderHandle handle;
  handle.description = svtav1_description(s);
  handle.stop = shared.stop;
  handle.keyframe_request = shared.keyframe_request;
  handle.bitrate = shared.bitrate;
  handle.unit_sender = shared.unit_sender;
  handle.frames = shared.frames;
  handle.bytes = shared.bytes;
  handle.status = shared.status;
  handle.worker = base::JoinHandle(std::move(*thread));
  handle.fps = s.fps;
  handle.dxgi = false;
  handle.codec = VideoCodec::Av1;
  handle.capture = capture;
  handle.encoder = EncoderBackend::SvtAv1;
  handle.started_at = base::system_clock().now();
  return Started{std::move(handle), std::move(units)};
}

}  // namespace

std::expected<SvtAv1ChannelFrontEnd, std::string> spawn_svtav1_channel_encoder(const EncodeSettings& settings,
                                                                               CaptureBackend capture,
                                                                               const SvtAv1Context& context) {
  if (context.api == nullptr) return std::unexpected(std::string("SVT-AV1 library (libSvtAv1Enc) is not available"));
  const SvtAv1Settings s =
      clamp_svtav1_settings(settings.width, settings.height, settings.fps, settings.bitrate, settings.gop);
  // Clamping here sizes the pooled buffers by svtav1_picture_size, and the same clamped values
  // give the worker its fps and bit rate.
  auto [frames_in, frames_out] = base::make_channel<Picture>(svtav1_frames_capacity);
  auto [free_in, free_out] = base::make_channel<Picture>(svtav1_free_buffers_capacity);
  // The free channel is filled with zeroed buffers before the worker starts; a failed try_send is
  // ignored and leaves fewer buffers in the pool.
  for (std::size_t i = 0; i < svtav1_free_buffers_capacity; ++i) {
    (void)free_in.try_send(Picture(svtav1_picture_size(s), 0));
  }
  // Only the clock pointer is captured, so context.clock must outlive the worker thread.
  const base::Clock* clock = context.clock;
  auto started = start_front_end(settings, capture, context, "velto-svtav1-chan",
                                 [frames = std::move(frames_out), free = std::move(free_in), clock, s](
                                     SvtAv1Encoder& encoder, const SvtAv1Shared& shared) mutable {
                                   // mutable lets the worker use the captured channel ends as
                                   // non-const objects.
                                   run_channel_worker(frames, free, encoder, shared, *clock, s.fps, s.bitrate);
                                 });
  if (!started) return std::unexpected(std::move(started.error()));
  return SvtAv1ChannelFrontEnd{std::move(started->handle), std::move(started->units), std::move(frames_in),
                               std::move(free_out)};
}

std::expected<SvtAv1TestFrontEnd, std::string> spawn_svtav1_encoder(const EncodeSettings& settings,
                                                                    const SvtAv1Context& context) {
  if (context.api == nullptr) return std::unexpected(std::string("SVT-AV1 library (libSvtAv1Enc) is not available"));
  // The capture backend only labels the handle: a test-pattern target reports TestSrc, and any
  // other target reports Dda.
  const CaptureBackend capture = settings.target.is_test_pattern() ? CaptureBackend::TestSrc : CaptureBackend::Dda;
  const base::Clock* clock = context.clock;
  base::Sleeper* sleeper = context.sleeper;
  auto started = start_front_end(settings, capture, context, "velto-svtav1-enc",
                                 [clock, sleeper](SvtAv1Encoder& encoder, const SvtAv1Shared& shared) {
                                   // This worker takes its settings from the encoder itself.
                                   run_test_pattern_worker(encoder, shared, *clock, *sleeper, encoder.settings());
                                 });
  if (!started) return std::unexpected(std::move(started.error()));
  return SvtAv1TestFrontEnd{std::move(started->handle), std::move(started->units)};
}

}  // namespace velto::media
