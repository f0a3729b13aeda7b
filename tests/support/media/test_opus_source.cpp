/*
 * Makes a steady sine tone and encodes it as Opus, one packet for each call. Impl owns the
 * encoder, the tone frequency and a sample clock. The constructor checks the frequency and creates
 * the encoder at 64 kbit/s. next() then builds one frame of samples from the clock, moves the
 * clock on and encodes the frame.
 */
#include "tests/support/media/test_opus_source.hpp"

#include <opus.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto::test {

struct TestOpusSource::Impl {
  OpusEncoder* encoder = nullptr;
  int frequency = 0;
  // Samples per channel sent so far, kept below one second: with a whole
  // number of hertz the tone repeats every second, so the phase stays exact.
  int clock = 0;

  ~Impl() {
    if (encoder) opus_encoder_destroy(encoder);
  }
};

TestOpusSource::TestOpusSource(int frequency_hz) : impl_(std::make_unique<Impl>()) {
  if (frequency_hz < 1 || frequency_hz > 20000) throw std::invalid_argument("tone frequency must be 1 Hz to 20 kHz");
  impl_->frequency = frequency_hz;
  int error = OPUS_OK;
  impl_->encoder = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || !impl_->encoder) {
    // Cleared so that ~Impl does not destroy an encoder that was never made.
    impl_->encoder = nullptr;
    throw std::runtime_error(std::string("opus_encoder_create: ") + opus_strerror(error));
  }
  // If this throws, the already built impl_ is still destroyed, and that frees the encoder.
  if (opus_encoder_ctl(impl_->encoder, OPUS_SET_BITRATE(64000)) != OPUS_OK) {
    throw std::runtime_error("opus: the encoder refused 64 kbit/s");
  }
}

TestOpusSource::~TestOpusSource() = default;
TestOpusSource::TestOpusSource(TestOpusSource&&) noexcept = default;
TestOpusSource& TestOpusSource::operator=(TestOpusSource&&) noexcept = default;

EncodedFrame TestOpusSource::next() {
  auto& s = *impl_;
  std::array<opus_int16, frame_samples * channels> pcm;
  // Radians per sample. The phase moves 2π × frequency in sample_rate samples, a whole number of
  // turns, which is why the clock can wrap at sample_rate.
  const double step = 2 * std::numbers::pi * s.frequency / sample_rate;
  for (int i = 0; i < frame_samples; ++i) {
    const auto v = static_cast<opus_int16>(std::lround(amplitude * 32767 * std::sin(step * (s.clock + i))));
    // The same sample goes into both interleaved slots, left then right.
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  // Wraps the clock to keep it below one second and bound the sine's argument.
  s.clock = (s.clock + frame_samples) % sample_rate;

  // 1275 bytes is the largest single-frame Opus packet.
  std::vector<std::uint8_t> packet(1275);
  const opus_int32 n =
      opus_encode(s.encoder, pcm.data(), frame_samples, packet.data(), static_cast<opus_int32>(packet.size()));
  if (n < 0) throw std::runtime_error(std::string("opus_encode: ") + opus_strerror(n));
  // `n` is the number of packet bytes written, and the buffer is trimmed to it.
  packet.resize(static_cast<std::size_t>(n));
  // Every packet can start decoding, so each one is marked as a key frame, and each is given 20
  // ms.
  return EncodedFrame{velto::base::Bytes(std::move(packet)), true, std::chrono::milliseconds(20)};
}

}  // namespace velto::test
