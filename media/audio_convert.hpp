#pragma once
// The conversion of one captured packet, whatever the device's format, into
// the PCM stream of the audio pipeline: signed 16-bit little-endian, 48000
// Hz, two interleaved channels (left, right).
//
// Rules:
// - Samples are 32-bit float when the tag is WAVE_FORMAT_IEEE_FLOAT or the
//   samples have 32 bits, signed 16-bit otherwise; a channel count of 0
//   counts as 1.
// - Left is a frame's first sample, right its second (the first again for
//   one channel); further channels are dropped.
// - A float x becomes 32767 above 1.0, otherwise max(x, -1.0) × 32767
//   truncated toward zero; NaN becomes 0.
// - A silent packet gives frames × 48000 ÷ rate zero frames (at least 1).
// - Another rate is resampled linearly to frames × 48000 ÷ rate frames
//   (integer division, in 64 bits), rounding halves away from zero; when
//   that is 0 the converted frames are kept as they are. Nothing is carried
//   from one packet to the next.

#include <cstdint>
#include <span>
#include <vector>

namespace velto::media {

inline constexpr std::uint32_t pcm_rate = 48000;
inline constexpr std::uint32_t pcm_channels = 2;
inline constexpr std::size_t pcm_frame_bytes = 4;
// 20 ms of the stream: one Opus frame, and the silence block of the capture.
inline constexpr std::size_t pcm_block_frames = 960;
inline constexpr std::size_t pcm_block_bytes = pcm_block_frames * pcm_frame_bytes;

// What the conversion is told about the captured samples.
struct CaptureFormat {
  std::uint32_t rate = 0;      // Hz
  std::uint16_t channels = 0;  // per frame
  std::uint16_t bits = 0;      // per sample
  std::uint16_t tag = 0;       // the wave format tag
  friend bool operator==(const CaptureFormat&, const CaptureFormat&) = default;
};

// One float sample as a 16-bit one.
std::int16_t float_to_s16(float x);

// Converts packets of one format; keeps its buffers from packet to packet.
class PcmConverter {
 public:
  explicit PcmConverter(CaptureFormat format);

  // The bytes a packet of `frames` frames occupies in this format.
  std::size_t packet_bytes(std::uint32_t frames) const;

  // The packet at `data` (packet_bytes(frames) bytes; not read when
  // `silent`) as stereo s16le at 48 kHz. The result is valid until the next
  // call. A format whose samples are wider than it says is read only as
  // far as the packet reaches.
  std::span<const std::uint8_t> convert(const std::uint8_t* data, std::uint32_t frames, bool silent);

 private:
  CaptureFormat format_;
  bool is_float_;
  std::uint32_t channels_;
  std::vector<std::int16_t> stereo_;     // interleaved frames at the device's rate
  std::vector<std::int16_t> resampled_;  // interleaved frames at 48 kHz
  std::vector<std::uint8_t> bytes_;
};

}  // namespace velto::media
