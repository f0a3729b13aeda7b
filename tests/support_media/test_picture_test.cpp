/*
 * Checks the synthetic I420 test picture. Each frame is stamped with a 16-bit counter in a band at
 * the top, and read_frame_counter must recover it from the luma plane. The content below that band
 * must change between consecutive frames, in both luma and chroma. The counter must also survive
 * strong per-sample noise, and short planes, sizes too narrow for the counter, and odd or zero
 * dimensions must be rejected.
 */
#include "tests/support/media/test_picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace velto::test {
namespace {

TEST(MovingPicture, EveryFrameDiffersAndCarriesItsCounter) {
  struct Size {
    int width, height;
  };
  for (const auto [w, h] : {Size{640, 360}, Size{64, 64}, Size{1920, 1080}, Size{322, 182}}) {
    I420Picture a(w, h), b(w, h);
    const auto l = moving_picture_layout(w, h);
    // Counters are truncated to 16 bits, so 65536+7 must read back as 7. The values 255 and 65535
    // cover the byte and word edges.
    for (std::uint64_t n : {0ull, 1ull, 2ull, 255ull, 65535ull, 65536ull + 7}) {
      draw_moving_picture(a, n);
      draw_moving_picture(b, n + 1);
      EXPECT_EQ(read_frame_counter({a.y(), a.data.size()}, w, h, w), static_cast<std::uint16_t>(n)) << w << "x" << h;
      EXPECT_EQ(read_frame_counter({b.y(), b.data.size()}, w, h, w), static_cast<std::uint16_t>(n + 1));
      // Below the counter band the bar moves, in luma and in chroma.
      const std::size_t band = static_cast<std::size_t>(l.band_height) * w;
      const std::size_t luma = static_cast<std::size_t>(w) * h;
      // Luma takes the first w·h bytes, after which the chroma planes follow. The comparison
      // starts below the counter band because the band itself differs only in the counter.
      EXPECT_FALSE(std::equal(a.data.begin() + band, a.data.begin() + luma, b.data.begin() + band)) << n;
      EXPECT_FALSE(std::equal(a.data.begin() + luma, a.data.end(), b.data.begin() + luma)) << n;
    }
  }
}

TEST(MovingPicture, CounterSurvivesCodingNoiseAndRejectsShortPlanes) {
  I420Picture p(640, 360);
  draw_moving_picture(p, 0xA5C3);
  // Noise of ±90 on every luma sample still reads back.
  for (std::size_t i = 0; i < 640u * 360u; ++i) {
    // The sign alternates from sample to sample, so the noise is ±90 on neighbouring pixels,
    // clamped to the byte range.
    const int noisy = p.data[i] + (i % 2 ? 90 : -90);
    p.data[i] = static_cast<std::uint8_t>(std::clamp(noisy, 0, 255));
  }
  EXPECT_EQ(read_frame_counter({p.y(), 640u * 360u}, 640, 360, 640), 0xA5C3);
  EXPECT_EQ(read_frame_counter({p.y(), 100}, 640, 360, 640), std::nullopt);
  // A 30-pixel width cannot hold 16 counter cells, so reading fails even with enough bytes.
  EXPECT_EQ(read_frame_counter({p.y(), 640u * 360u}, 30, 30, 30), std::nullopt);  // too narrow for 16 cells
}

TEST(MovingPicture, RejectsOddOrEmptySizes) {
  EXPECT_THROW(I420Picture(641, 360), std::invalid_argument);
  EXPECT_THROW(I420Picture(640, 361), std::invalid_argument);
  EXPECT_THROW(I420Picture(0, 360), std::invalid_argument);
}

}  // namespace
}  // namespace velto::test
