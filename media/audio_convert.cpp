/*
 * Turns one captured packet into 48 kHz stereo s16le in three passes over buffers that the
 * converter keeps. The first pass reads each frame's first two samples, as float or as 16-bit,
 * into stereo_ at the device's rate. The second pass resamples linearly into resampled_ when the
 * rate differs. The last pass copies the chosen buffer into bytes_, which the caller gets as a
 * span. A silent packet skips all three passes and yields only zeros.
 */
#include "media/audio_convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/loopback_audio.hpp"

namespace velto::media {

namespace {

// Clamping comes before the cast because converting a float outside the int16 range is undefined
// behaviour.
std::int16_t clamp_s16(float value) { return static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f)); }

// std::round (halves away from zero) for |v| < 2^23, where the fraction
// after truncation is exact, without the library call per sample.
float round_half_away(float v) {
  // The cast truncates toward zero. For 2.5 that gives whole 2 and fraction 0.5, so the result is
  // 3. For -2.5 the fraction is -0.5, so the result is -3. For -2.4 the result stays -2.
  const auto whole = static_cast<float>(static_cast<std::int32_t>(v));
  const float fraction = v - whole;
  if (fraction >= 0.5f) return whole + 1.0f;
  if (fraction <= -0.5f) return whole - 1.0f;
  return whole;
}

float read_f32(const std::uint8_t* at) {
  float v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

std::int16_t read_s16(const std::uint8_t* at) {
  // The low byte comes first, so the bytes 0x34 0x12 read as 0x1234.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

}  // namespace

std::int16_t float_to_s16(float x) {
  // NaN compares false everywhere and would reach the integer conversion,
  // whose result is undefined; it is silence.
  if (std::isnan(x)) return 0;
  // Anything below -1.0 is raised to -1.0 and gives -32767, so -32768 is never produced.
  if (x > 1.0f) return 32767;
  // Within ±32767 here, so the conversion's truncation toward zero is all
  // that is left to do.
  return static_cast<std::int16_t>(static_cast<std::int32_t>(std::max(x, -1.0f) * 32767.0f));
}

// bits == 32 alone selects float, even under a PCM tag. A channel count of 0 becomes 1, so strides
// and the mono path stay defined.
PcmConverter::PcmConverter(CaptureFormat format)
    : format_(format),
      is_float_(format.tag == platform::wave_format_ieee_float || format.bits == 32),
      channels_(format.channels == 0 ? 1u : format.channels) {}

std::size_t PcmConverter::packet_bytes(std::uint32_t frames) const {
  // Bits are rounded up to whole bytes: 24 bits gives 3 and 12 bits gives 2. A width of 0 counts
  // as 1 byte.
  const std::size_t sample_bytes = std::max<std::size_t>(1, (format_.bits + 7u) / 8u);
  return static_cast<std::size_t>(frames) * channels_ * sample_bytes;
}

std::span<const std::uint8_t> PcmConverter::convert(const std::uint8_t* data, std::uint32_t frames, bool silent) {
  const std::uint32_t rate = format_.rate;
  // frames × 48000 overflows 32 bits from about 89,000 frames on.
  const auto scaled = [&](std::uint64_t n) { return rate == 0 ? n : n * pcm_rate / rate; };

  if (silent) {
    // For 441 frames at 44100 Hz this is 480 frames, or 1920 zero bytes. Zero frames still give
    // one frame.
    const std::size_t n = std::max<std::uint64_t>(1, scaled(frames));
    bytes_.assign(n * pcm_frame_bytes, 0);
    return bytes_;
  }

  const std::size_t stride = static_cast<std::size_t>(channels_) * (is_float_ ? 4 : 2);
  // The stride assumes 4- or 2-byte samples, while the packet size follows the stated bits. An
  // 8-bit mono packet of 100 frames holds 100 bytes, so only 50 frames are read.
  const std::size_t readable = std::min<std::size_t>(frames, packet_bytes(frames) / stride);
  stereo_.resize(readable * 2);
  for (std::size_t i = 0; i < readable; ++i) {
    const std::uint8_t* frame = data + i * stride;
    // For mono the second offset is 0, so the right channel repeats the left.
    const std::size_t second = channels_ > 1 ? 1 : 0;
    if (is_float_) {
      stereo_[2 * i] = float_to_s16(read_f32(frame));
      stereo_[2 * i + 1] = float_to_s16(read_f32(frame + 4 * second));
    } else {
      stereo_[2 * i] = read_s16(frame);
      stereo_[2 * i + 1] = read_s16(frame + 2 * second);
    }
  }

  const std::vector<std::int16_t>* out = &stereo_;
  const std::uint64_t n_out = scaled(readable);
  // n_out > 0 implies readable > 0, so `last` below cannot underflow. When n_out is 0 the frames
  // at the device's rate are returned unchanged.
  if (rate != pcm_rate && rate != 0 && n_out > 0) {
    resampled_.resize(n_out * 2);
    const std::size_t last = readable - 1;
    for (std::size_t j = 0; j < n_out; ++j) {
      // Each output frame j maps back to source position j × rate ÷ 48000. At 44100 Hz, j = 1
      // lands at 0.91875, between source frames 0 and 1.
      const double pos = static_cast<double>(j) * rate / pcm_rate;
      const std::size_t i = std::min(static_cast<std::size_t>(pos), last);
      // k is held at the last frame, so positions past it repeat the last sample instead of
      // reading beyond stereo_.
      const std::size_t k = std::min(i + 1, last);
      const float f = static_cast<float>(pos - static_cast<double>(i));
      for (std::size_t c = 0; c < 2; ++c) {
        const float a = stereo_[2 * i + c];
        const float b = stereo_[2 * k + c];
        // Between two 16-bit samples, so well inside round_half_away's range.
        resampled_[2 * j + c] = clamp_s16(round_half_away(a * (1.0f - f) + b * f));
      }
    }
    out = &resampled_;
  }

  bytes_.resize(out->size() * 2);
  if constexpr (std::endian::native == std::endian::little) {
    // On little-endian hosts the int16 layout already is s16le, so one copy does the job. The
    // empty check avoids calling memcpy with a null data pointer.
    if (!out->empty()) std::memcpy(bytes_.data(), out->data(), bytes_.size());
  } else {
    for (std::size_t s = 0; s < out->size(); ++s) {
      const auto v = static_cast<std::uint16_t>((*out)[s]);
      bytes_[2 * s] = static_cast<std::uint8_t>(v & 0xFF);
      bytes_[2 * s + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return bytes_;
}

}  // namespace velto::media
