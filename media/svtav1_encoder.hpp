#pragma once
// The software AV1 encoder of the system: whole 8-bit I420 pictures in, AV1
// temporal units out, each with a key-frame flag; every key frame carries
// the sequence header.
//
// SVT-AV1 1.4.1 in low-delay mode neither changes its bit rate nor makes a
// key frame on demand (its rate-change event hangs the submission; a
// requested key picture type is ignored), and starting an instance takes
// hundreds of milliseconds. So the encoder keeps a second instance ready,
// started on a helper thread: a key-frame request moves the stream to it at
// the next picture (its first picture is a key frame), and a new bit rate
// starts a ready instance at that rate, to which the stream moves once it
// is up. The instance left behind gives its last packets, then is freed on
// the helper thread.
//
// Owned by one thread: encode and set_bitrate are called only there.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/svtav1_instance.hpp"

namespace velto::media {

class SvtAv1Standby;

class SvtAv1Encoder {
 public:
  // The highest bit rate a change asks of the library, in kbit/s.
  static constexpr std::uint32_t max_changed_bitrate = 100'000;

  // Clamps the settings (see clamp_svtav1_settings) and starts the first
  // instance; fails with "SVT-AV1 library (libSvtAv1Enc) is not available" or
  // the text of the library call that failed.
  static std::expected<std::unique_ptr<SvtAv1Encoder>, std::string> create(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate, std::uint32_t gop,
      const SvtAv1Context& context = default_svtav1_context());
  // Ends the stream (drained for at most 200 ms) and frees every instance.
  ~SvtAv1Encoder();
  SvtAv1Encoder(const SvtAv1Encoder&) = delete;
  SvtAv1Encoder& operator=(const SvtAv1Encoder&) = delete;

  // Encodes one picture of at least width·height·3/2 bytes and returns the
  // temporal units that came out, in stream order: normally the one of the
  // picture before (the library holds the newest back), waited for at most
  // one frame interval. `force_key` makes this picture a key frame once the
  // ready instance is there.
  std::expected<std::vector<SvtAv1Packet>, std::string> encode(std::span<const std::uint8_t> picture, bool force_key);
  // A new target in kbit/s (below 101 becomes 100): takes effect, with a key
  // frame, once an instance at that rate is up. No library call here.
  void set_bitrate(std::uint32_t kbps);

  // True while a key frame is inside the library: its packet comes out with
  // the next picture, so the caller should not wait long before sending one.
  bool key_frame_held() const;

  const SvtAv1Settings& settings() const { return settings_; }
  std::uint32_t bitrate() const { return bitrate_; }

 private:
  SvtAv1Encoder(const SvtAv1Context& context, const SvtAv1Settings& settings);
  void collect(std::vector<SvtAv1Packet>& out, const SvtAv1Packet& packet);

  SvtAv1Context context_;
  SvtAv1Settings settings_;
  std::uint32_t bitrate_;
  // The rate instances run at: the start's, uncapped, until a change asks
  // for another (capped at max_changed_bitrate).
  std::uint32_t stream_rate_;
  bool key_wanted_ = false;
  bool awaiting_key_ = true;  // the active instance's first key frame has not come out
  std::unique_ptr<SvtAv1Instance> active_;
  std::unique_ptr<SvtAv1Standby> standby_;
};

}  // namespace velto::media
