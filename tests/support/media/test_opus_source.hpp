#pragma once
// Opus from libopus for tests that need real sound (a browser must decode
// it): a steady stereo sine tone at 48 kHz in 20 ms packets.

#include <cstdint>
#include <memory>

#include "tests/support/media/encoded_frame.hpp"

namespace velto::test {

class TestOpusSource {
 public:
  static constexpr int sample_rate = 48000;
  static constexpr int channels = 2;
  static constexpr int frame_samples = 960;  // per channel: 20 ms
  // Peak of the tone as a fraction of full scale (about -12 dBFS).
  static constexpr double amplitude = 0.25;

  // The same tone on both channels, at 64 kbit/s. Throws std::invalid_argument
  // for a frequency outside 1 Hz to 20 kHz and std::runtime_error when the
  // Opus encoder cannot be made.
  explicit TestOpusSource(int frequency_hz = 440);
  ~TestOpusSource();
  TestOpusSource(TestOpusSource&&) noexcept;
  TestOpusSource& operator=(TestOpusSource&&) noexcept;

  // The next 20 ms packet; the tone's phase runs on across packets. Every
  // packet is marked as a key frame. Throws std::runtime_error when libopus fails.
  EncodedFrame next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test
