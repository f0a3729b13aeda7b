/*
 * Decodes the Opus test tone with libopus and checks that the signal is a steady sine wave. The
 * signal is checked on its level and its frequency, the latter counted through zero crossings.
 * Every packet must be a 20 ms key frame. Out-of-range frequencies must throw.
 */
#include "tests/support/media/test_opus_source.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <vector>

namespace velto::test {
namespace {

// One second of the tone decodes back to a steady sine: the right level on
// both channels and about two zero crossings per period.
TEST(TestOpusSource, DecodesToTheTone) {
  for (const int hz : {440, 1000}) {
    TestOpusSource source(hz);
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(TestOpusSource::sample_rate, TestOpusSource::channels, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<opus_int16> pcm;
    // Sixty 20 ms packets make 1.2 s; dropping the first ten leaves 50 packets, which is exactly
    // one second of samples.
    for (int i = 0; i < 60; ++i) {
      const auto f = source.next();
      ASSERT_FALSE(f.data.empty());
      EXPECT_TRUE(f.keyframe);
      EXPECT_EQ(f.duration, std::chrono::milliseconds(20));
      std::vector<opus_int16> out(TestOpusSource::frame_samples * TestOpusSource::channels);
      const int n = opus_decode(decoder, f.data.data(), static_cast<opus_int32>(f.data.size()), out.data(),
                                TestOpusSource::frame_samples, 0);
      ASSERT_EQ(n, TestOpusSource::frame_samples);
      // The first 200 ms hold the decoder's start-up.
      if (i >= 10) pcm.insert(pcm.end(), out.begin(), out.end());
    }
    opus_decoder_destroy(decoder);

    // The samples are interleaved in pairs, so half the count is the number of sample instants in
    // that second.
    const std::size_t frames = pcm.size() / 2;  // one second
    for (int ch = 0; ch < 2; ++ch) {
      double energy = 0;
      int crossings = 0;
      for (std::size_t i = 0; i < frames; ++i) {
        const double v = pcm[2 * i + ch];
        energy += v * v;
        if (i > 0 && (pcm[2 * (i - 1) + ch] < 0) != (v < 0)) ++crossings;
      }
      const double rms = std::sqrt(energy / static_cast<double>(frames));
      // The RMS of a sine wave is its peak divided by √2, with the peak here being the amplitude
      // scaled to full 16-bit range. At an amplitude of 0.5 this gives about 11585.
      const double expected_rms = TestOpusSource::amplitude * 32767 / std::sqrt(2.0);
      EXPECT_NEAR(rms, expected_rms, expected_rms * 0.2) << hz << " Hz, channel " << ch;
      // Each period crosses zero twice, so 440 Hz gives about 880 crossings per second, with a 5%
      // tolerance.
      EXPECT_NEAR(crossings, 2 * hz, 2 * hz * 0.05) << hz << " Hz, channel " << ch;
    }
  }
}

TEST(TestOpusSource, RejectsFrequenciesOutsideHearing) {
  EXPECT_THROW(TestOpusSource(0), std::invalid_argument);
  // Zero and anything above 20000 Hz are both rejected.
  EXPECT_THROW(TestOpusSource(20001), std::invalid_argument);
}

}  // namespace
}  // namespace velto::test
