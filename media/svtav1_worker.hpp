#pragma once
// The bodies of the software encoder threads, over any encoder with
// encode(picture, force_key), set_bitrate(kbps) and key_frame_held(), and
// any clock, so that their rules can be checked on a manual clock:
// - a changing picture is encoded as it arrives, only the newest of those
//   waiting, at most once per frame interval in steady operation;
// - a still picture is repeated every interval for 600 ms after its last
//   change, then at most every 250 ms, until it changes, a key frame is
//   asked for or the bit rate changes;
// - every access unit gets pts (n + 1) · 10⁹ / fps for the n units before it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "media/pace.hpp"
#include "media/svtav1_instance.hpp"
#include "media/test_pattern.hpp"
#include "media/video_pipeline.hpp"

namespace velto::media {

// One I420 picture travelling between the capture and the encoder thread.
using Picture = std::vector<std::uint8_t>;

// Capacities of the software road's own channels.
inline constexpr std::size_t svtav1_frames_capacity = 4;
inline constexpr std::size_t svtav1_free_buffers_capacity = 4;
inline constexpr std::size_t svtav1_units_capacity = 8;  // encoder to pacer

// After its last change a still picture is repeated every interval this long...
inline constexpr std::chrono::milliseconds still_repeat_all{600};
// ...and from then on at most this often.
inline constexpr std::chrono::milliseconds still_repeat_every{250};

// What an encoder thread shares with the pipeline's handle.
struct SvtAv1Shared {
  SharedFlag stop;
  SharedFlag keyframe_request;
  SharedBitrate bitrate;
  SharedUnitSender unit_sender;
  SharedCounter frames;
  SharedCounter bytes;
  SharedStatus status;

  // Fresh fields: no stop, no request, `bitrate`, the sender in place, counters at 0.
  static SvtAv1Shared make(std::uint32_t bitrate, UnitSender sender);
};

// (n + 1) · 10⁹ / fps nanoseconds, the product saturating.
std::uint64_t svtav1_pts(std::uint64_t n, std::uint32_t fps);

// True when the pictures differ; pictures of 4096 bytes or more are first
// compared at about 512 sampled 8-byte words.
bool pictures_differ(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Counts one encoded picture and sends it towards the pacer, waiting while
// the channel is full. False when the thread must end (no sender left, or
// the pacer gone, in which case the sender is emptied).
bool pass_on(const SvtAv1Shared& shared, const SvtAv1Packet& packet, std::uint64_t pts,
             std::chrono::nanoseconds interval);

// The still-picture rule: whether a cycle may be skipped.
inline bool skip_still_cycle(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::time_point last_change,
                             std::chrono::steady_clock::time_point last_encode) {
  return now - last_change >= still_repeat_all && now - last_encode < still_repeat_every;
}

namespace detail {

// Steps 3 to 8 of a cycle: key-frame request, bit-rate change, encode, pass
// on. False when the thread must end.
template <typename Encoder>
bool encode_cycle(Encoder& encoder, const SvtAv1Shared& shared, std::span<const std::uint8_t> picture, bool key,
                  std::uint64_t& units, std::uint32_t fps) {
  auto packets = encoder.encode(picture, key);
  if (!packets) {
    base::log::warn("velto_media::svtav1", "svtav1 encode error: {}", packets.error());
    std::lock_guard lock(shared.status->mutex);
    shared.status->value = packets.error();
    return false;
  }
  for (const auto& packet : *packets) {
    if (!pass_on(shared, packet, svtav1_pts(units, fps), frame_interval(fps))) return false;
    ++units;
  }
  return true;
}

// Empties the sender so that the pacer sees the end of its input.
void end_units(const SvtAv1Shared& shared);

}  // namespace detail

// The body of `velto-svtav1-chan`: encodes the pictures that arrive on
// `frames` (recv_until(deadline) and try_recv()), giving used buffers back
// on `free_buffers`. Ends when `stop` is set, the frames channel closes, an
// encode fails or the pacer side is gone.
template <typename Frames, typename Encoder>
void run_channel_worker(Frames& frames, base::Sender<Picture>& free_buffers, Encoder& encoder,
                        const SvtAv1Shared& shared, const base::Clock& clock, std::uint32_t fps,
                        std::uint32_t start_bitrate) {
  const auto interval = frame_interval(fps);
  const auto start = clock.now();
  std::optional<Picture> held;
  auto last_change = start;
  auto last_encode = start;
  std::uint64_t units = 0;
  std::uint32_t last_bitrate = start_bitrate;
  auto give_back = [&](Picture&& picture) { (void)free_buffers.try_send(std::move(picture)); };

  while (!shared.stop->load()) {
    auto received = frames.recv_until(clock.now() + interval);
    bool changed = false;
    if (received) {
      Picture newest = std::move(*received);
      for (auto more = frames.try_recv(); more; more = frames.try_recv()) {
        give_back(std::exchange(newest, std::move(*more)));
      }
      changed = !held || pictures_differ(*held, newest);
      if (held) give_back(std::move(*held));
      held = std::move(newest);
      if (changed) last_change = clock.now();
    } else if (received.error() == base::RecvTimeoutError::Closed) {
      break;
    } else if (!held) {
      continue;
    }

    const bool key = shared.keyframe_request->exchange(false);
    const std::uint32_t bitrate = shared.bitrate->load();
    const auto now = clock.now();
    if (bitrate != last_bitrate) {
      encoder.set_bitrate(bitrate);
      last_bitrate = bitrate;
    } else if (!key && !changed && !encoder.key_frame_held() && skip_still_cycle(now, last_change, last_encode)) {
      continue;
    }
    last_encode = now;
    if (!detail::encode_cycle(encoder, shared, *held, key, units, fps)) break;
  }
  detail::end_units(shared);
}

// The body of `velto-svtav1-enc`: draws the test picture and encodes it at
// the frame rate. A lag of more than four intervals is dropped, a smaller
// one caught up at once.
template <typename Encoder>
void run_test_pattern_worker(Encoder& encoder, const SvtAv1Shared& shared, const base::Clock& clock,
                             base::Sleeper& sleeper, const SvtAv1Settings& settings) {
  const auto interval = frame_interval(settings.fps);
  Picture picture(svtav1_picture_size(settings), 0);
  auto deadline = clock.now();
  std::uint64_t drawn = 0;
  std::uint64_t units = 0;
  std::uint32_t last_bitrate = settings.bitrate;

  while (!shared.stop->load()) {
    fill_test_pattern_i420(picture, settings.width, settings.height, drawn++);
    const bool key = shared.keyframe_request->exchange(false);
    if (const std::uint32_t bitrate = shared.bitrate->load(); bitrate != last_bitrate) {
      encoder.set_bitrate(bitrate);
      last_bitrate = bitrate;
    }
    if (!detail::encode_cycle(encoder, shared, picture, key, units, settings.fps)) break;
    deadline += interval;
    const auto now = clock.now();
    if (now < deadline) {
      sleeper.sleep_for(deadline - now);
    } else if (now - deadline > 4 * interval) {
      deadline = now;
    }
  }
  detail::end_units(shared);
}

}  // namespace velto::media
