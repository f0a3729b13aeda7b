#include "media/test_pattern.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velto::media {
namespace {

using Buf = std::vector<std::uint8_t>;

struct Picture {
  std::uint32_t w, h;
  Buf bytes;
  std::uint8_t y(std::uint32_t row, std::uint32_t col) const { return bytes[std::size_t{row} * w + col]; }
  std::uint8_t u(std::uint32_t i, std::uint32_t j) const {
    return bytes[std::size_t{w} * h + std::size_t{i} * (w / 2) + j];
  }
  std::uint8_t v(std::uint32_t i, std::uint32_t j) const {
    return bytes[std::size_t{w} * h + std::size_t{w / 2} * (h / 2) + std::size_t{i} * (w / 2) + j];
  }
};

Picture draw(std::uint32_t w, std::uint32_t h, std::uint64_t n) {
  Picture p{w, h, Buf(std::size_t{w} * h + 2 * std::size_t{w / 2} * (h / 2))};
  EXPECT_EQ(fill_test_pattern_i420(p.bytes, w, h, n), p.bytes.size());
  return p;
}

TEST(TestPatternTest, PixelsAtKnownFrames) {
  const Picture first = draw(1280, 720, 0);
  EXPECT_EQ(first.y(0, 0), 16);
  EXPECT_EQ(first.y(719, 254), 16 + 12 * 7 + 127);
  EXPECT_EQ(first.y(719, 255), 16 + 12 * 7 + 127);
  EXPECT_EQ(first.y(0, 256), 16);  // the ramp repeats every 256 columns
  EXPECT_EQ(first.y(90, 0), 16 + 12);
  EXPECT_EQ(first.y(89, 0), 16);
  EXPECT_EQ(first.u(0, 0), 64);
  EXPECT_EQ(first.u(359, 127), 64 + 127);
  EXPECT_EQ(first.u(10, 128), 64);
  EXPECT_EQ(first.v(0, 0), 64);
  EXPECT_EQ(first.v(5, 639), 64 + 5);

  // At the next frame the ramp has moved four columns to the left.
  const Picture second = draw(1280, 720, 1);
  for (std::uint32_t col = 0; col + 4 < 1280; col += 97) EXPECT_EQ(second.y(300, col), first.y(300, col + 4)) << col;
  EXPECT_EQ(second.u(0, 0), 64 + 2);
  EXPECT_EQ(second.v(0, 0), 64 + 1);

  // Far frames: the offsets wrap instead of overflowing.
  const Picture late = draw(1280, 720, 0xFFFF'FFFF'FFFF'FFFFULL);
  const std::uint64_t g = (0xFFFF'FFFF'FFFF'FFFFULL % 1280) * 4 % 1280;
  EXPECT_EQ(late.y(0, 0), 16 + (g % 256) / 2);
  EXPECT_EQ(late.v(1, 0), 64 + (0xFFFF'FFFF'FFFF'FFFFULL % 128 + 1) % 128);
}

TEST(TestPatternTest, SizesAndShortBuffers) {
  Buf small(10, 0xAB);
  EXPECT_EQ(fill_test_pattern_i420(small, 4, 4, 0), 24U);
  EXPECT_EQ(small, Buf(10, 0xAB));

  // Odd sizes: chroma of (w/2)·(h/2).
  const Picture odd = draw(5, 3, 2);
  EXPECT_EQ(odd.bytes.size(), 15U + 2U * 2U);
  EXPECT_EQ(odd.y(2, 4), 16 + 12 * 5 + ((4 + 8 % 5) % 256) / 2);

  // A width of 0 draws nothing rather than taking a remainder by zero.
  Buf none;
  EXPECT_EQ(fill_test_pattern_i420(none, 0, 720, 3), 0U);
  EXPECT_EQ(fill_test_pattern_i420(none, 1280, 0, 3), 0U);
  // One pixel wide: no chroma at all.
  const Picture thin = draw(1, 8, 9);
  EXPECT_EQ(thin.bytes.size(), 8U);
  EXPECT_EQ(thin.y(7, 0), 16 + 12 * 7);
}

}  // namespace
}  // namespace velto::media
