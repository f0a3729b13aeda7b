/*
 * Checks the BGRA to NV12 and I420 conversions and the I420 to NV12 interleave against a plain
 * per-pixel reference, against table values for eight pure colours, and on odd and refused sizes.
 * reference computes one Y for every pixel and one U, V pair for each whole 2 × 2 block. The tests
 * lay these out as NV12 (the Y plane, then interleaved U, V) or as I420 (Y, then all U, then all
 * V). Destinations are prefilled with 0xAB, and are one byte longer than needed where a test
 * checks that nothing is written past the picture. A test checks that nothing at all is written
 * when a call is refused. The fast paths are covered by calling the detail entry points once for
 * each SIMD level the processor reports.
 */
#include "media/convert.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace velto::media {
namespace {

using Buf = std::vector<std::uint8_t>;

// The formulas written out once more, pixel by pixel, as the reference.
struct Yuv {
  Buf y, u, v;
};
// Adding 128 before the shift rounds to nearest. Shifting a negative value floors, so white's U is
// ((-255 + 128) >> 8) + 128 = -1 + 128 = 127, not 128. Chroma covers only whole blocks, w / 2 by h
// / 2 pairs, so an odd last column or row adds luma but no chroma.
Yuv reference(const Buf& bgra, std::uint32_t w, std::uint32_t h) {
  Yuv out;
  // Channel c is 0 for blue, 1 for green and 2 for red, following BGRA byte order; alpha at offset
  // 3 is never read.
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return int{bgra[(std::size_t{y} * w + x) * 4 + c]}; };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out.y.push_back(
          static_cast<std::uint8_t>(((47 * px(x, y, 2) + 157 * px(x, y, 1) + 16 * px(x, y, 0) + 128) >> 8) + 16));
    }
  }
  for (std::uint32_t k = 0; k < h / 2; ++k) {
    for (std::uint32_t j = 0; j < w / 2; ++j) {
      int avg[3];
      for (int c = 0; c < 3; ++c) {
        avg[c] =
            (px(2 * j, 2 * k, c) + px(2 * j + 1, 2 * k, c) + px(2 * j, 2 * k + 1, c) + px(2 * j + 1, 2 * k + 1, c)) >>
            2;
      }
      int u = ((112 * avg[0] - 87 * avg[1] - 26 * avg[2] + 128) >> 8) + 128;
      // Only U has a floor, at 16. Yellow's U computes to ((-87 × 255 - 26 × 255 + 128) >> 8) +
      // 128 = -113 + 128 = 15 and is raised here. V is not clamped, and cyan's V reaches exactly
      // 16 from the formula: -112 + 128.
      if (u < 17) u = 16;
      const int v = ((112 * avg[2] - 102 * avg[1] - 10 * avg[0] + 128) >> 8) + 128;
      out.u.push_back(static_cast<std::uint8_t>(u));
      out.v.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

// Alpha is set opaque, but the formulas never read it.
Buf solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Buf out;
  for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, 0xFF});
  return out;
}

struct ColourCase {
  const char* name;
  std::uint8_t b, g, r;
  std::uint8_t y, u, v;
};

// Lets gtest print a failing case by its colour name instead of its raw bytes.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class Colours : public ::testing::TestWithParam<ColourCase> {};

// A 2 × 2 picture is exactly one block, so both layouts are four equal Y bytes followed by one U,
// V pair, and NV12 and I420 agree byte for byte.
TEST_P(Colours, GiveTheTableValues) {
  const auto& c = GetParam();
  const Buf src = solid(2, 2, c.b, c.g, c.r);
  Buf nv12(6, 0xAB), i420(6, 0xAB);
  bgra_to_nv12(src, 2, 2, nv12);
  bgra_to_i420(src, 2, 2, i420);
  EXPECT_EQ(nv12, (Buf{c.y, c.y, c.y, c.y, c.u, c.v}));
  EXPECT_EQ(i420, (Buf{c.y, c.y, c.y, c.y, c.u, c.v}));
}

// Red, for example: Y = ((47 × 255 + 128) >> 8) + 16 = 47 + 16 = 63, and U = ((-26 × 255 + 128) >>
// 8) + 128 = -26 + 128 = 102.
INSTANTIATE_TEST_SUITE_P(
    Edges, Colours,
    ::testing::Values(ColourCase{"white", 255, 255, 255, 235, 127, 128}, ColourCase{"black", 0, 0, 0, 16, 128, 128},
                      ColourCase{"blue", 255, 0, 0, 32, 240, 118}, ColourCase{"green", 0, 255, 0, 172, 41, 26},
                      ColourCase{"red", 0, 0, 255, 63, 102, 240},
                      // The formula gives U 15 here; it is raised to 16.
                      ColourCase{"yellow", 0, 255, 255, 219, 16, 138}, ColourCase{"cyan", 255, 255, 0, 188, 153, 16},
                      ColourCase{"magenta", 255, 0, 255, 79, 214, 230}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BgraToNv12Test, OddSizesLeaveTheLastColumnAndRowToLuma) {
  // 3 × 3: nine Y bytes and one pair from the top-left block; 11 bytes in all.
  Buf src = solid(3, 3, 0, 0, 0);
  // In a width of 3, pixel indices 0, 1, 3 and 4 are (0,0), (1,0), (0,1) and (1,1); byte 2 of each
  // pixel is red.
  for (int i : {0, 1, 3, 4}) src[i * 4 + 2] = 255;  // the top-left block is red
  Buf dst(12, 0xAB);
  bgra_to_nv12(src, 3, 3, dst);
  // Nine luma bytes, then the single chroma pair 102, 240 of the red block; the twelfth byte keeps
  // its fill value.
  EXPECT_EQ(dst, (Buf{63, 63, 16, 63, 63, 16, 16, 16, 16, 102, 240, 0xAB}));

  Buf short_dst(10, 0xAB);
  // One byte short of the 11 needed, so the call writes nothing rather than part of the picture.
  bgra_to_nv12(src, 3, 3, short_dst);
  EXPECT_EQ(short_dst, Buf(10, 0xAB));
}

// Every instruction set this processor can run, down to the pixel loop.
std::vector<detail::Simd> simd_levels() {
  // The scalar loop is always run. Sse2 is added whenever the best level is above None, and Avx2
  // only when it is the best, so every level up to the best one is compared.
  std::vector<detail::Simd> out{detail::Simd::None};
  if (detail::best_simd() != detail::Simd::None) out.push_back(detail::Simd::Sse2);
  if (detail::best_simd() == detail::Simd::Avx2) out.push_back(detail::Simd::Avx2);
  return out;
}

TEST(BgraToNv12Test, MatchesTheFormulaAtEverySize) {
  // A fixed seed gives the same random pictures on every run.
  std::mt19937 rng(7);
  // Widths around the 16-pixel blocks of the fast path, and one full-HD row pair.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  // 72 widths by 4 heights give 288 small sizes, covering odd widths and heights and every
  // remainder of a 16-pixel block.
  for (std::uint32_t w = 1; w <= 72; ++w) {
    for (std::uint32_t h = 1; h <= 4; ++h) sizes.emplace_back(w, h);
  }
  sizes.emplace_back(1920, 3);
  sizes.emplace_back(66, 17);
  for (const auto& [w, h] : sizes) {
    Buf src(std::size_t{w} * h * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    // Some blocks at the extremes, where rounding and the raise of U matter.
    for (std::size_t i = 0; i + 3 < src.size(); i += 52) {
      // Every 52 bytes, that is every 13th pixel, becomes yellow (B 0, G 255, R 255), whose U
      // computes to 15. The odd stride moves these pixels across different columns and blocks.
      src[i] = 0;
      src[i + 1] = 255;
      src[i + 2] = 255;
    }
    const Yuv want = reference(src, w, h);
    Buf expected_nv12 = want.y;
    // NV12 keeps the chroma pairs interleaved as U, V, U, V after the Y plane; I420 below puts all
    // U, then all V.
    for (std::size_t i = 0; i < want.u.size(); ++i) expected_nv12.insert(expected_nv12.end(), {want.u[i], want.v[i]});
    expected_nv12.push_back(0xAB);
    Buf expected_i420 = want.y;
    expected_i420.insert(expected_i420.end(), want.u.begin(), want.u.end());
    expected_i420.insert(expected_i420.end(), want.v.begin(), want.v.end());
    expected_i420.push_back(0xAB);
    for (const auto simd : simd_levels()) {
      // The extra byte keeps 0xAB unless the conversion overruns, and the expected buffers end
      // with that same byte.
      Buf nv12(*nv12_size(w, h) + 1, 0xAB);
      detail::bgra_to_nv12_with(simd, src, w, h, nv12);
      ASSERT_EQ(nv12, expected_nv12) << w << "x" << h << " simd " << static_cast<int>(simd);
      Buf i420(*i420_size(w, h) + 1, 0xAB);
      detail::bgra_to_i420_with(simd, src, w, h, i420);
      ASSERT_EQ(i420, expected_i420) << w << "x" << h << " simd " << static_cast<int>(simd);
    }
  }
}

TEST(BgraToNv12Test, ShortBuffersAndHugeSizesWriteNothing) {
  // A 4 × 4 picture needs 16 + 4 + 4 = 24 NV12 bytes. Each call below is one byte short on one
  // side, and its buffer must stay all 0xAB.
  const Buf src = solid(4, 4, 1, 2, 3);
  Buf dst(*nv12_size(4, 4) - 1, 0xAB);
  bgra_to_nv12(src, 4, 4, dst);
  EXPECT_EQ(dst, Buf(dst.size(), 0xAB));
  Buf i420(*i420_size(4, 4) - 1, 0xAB);
  bgra_to_i420(src, 4, 4, i420);
  EXPECT_EQ(i420, Buf(i420.size(), 0xAB));
  Buf enough(*nv12_size(4, 4), 0xAB);
  // Here the source is one byte short, not the destination.
  bgra_to_nv12(std::span(src).first(src.size() - 1), 4, 4, enough);
  EXPECT_EQ(enough, Buf(enough.size(), 0xAB));

  // Sizes whose byte counts do not fit a size_t are refused, not wrapped round.
  constexpr auto big = std::numeric_limits<std::uint32_t>::max();
  EXPECT_FALSE(bgra_size(big, big));
  // Both conversions refuse the same overflowing size and leave the 24-byte buffer untouched.
  bgra_to_nv12(src, big, big, enough);
  i420_to_nv12(src, big, big, enough);
  EXPECT_EQ(enough, Buf(enough.size(), 0xAB));

  // An empty picture needs nothing and writes nothing.
  Buf none;
  // A width of 0 gives a size of 0, so an empty source and destination are enough, and there is
  // nothing to convert.
  bgra_to_nv12({}, 0, 5, none);
  EXPECT_EQ(nv12_size(0, 5), 0U);
}

TEST(I420ToNv12Test, InterleavesChroma) {
  // 4 × 2: Y0 … Y7, then U0 V0 U1 V1.
  const Buf src = {0, 1, 2, 3, 4, 5, 6, 7, 0x10, 0x11, 0x20, 0x21};
  Buf dst(12, 0xAB);
  i420_to_nv12(src, 4, 2, dst);
  EXPECT_EQ(dst, (Buf{0, 1, 2, 3, 4, 5, 6, 7, 0x10, 0x20, 0x11, 0x21}));

  // 8 + 2 + 2 = 12 bytes are needed, so 11 are refused whole.
  Buf short_dst(11, 0xAB);
  i420_to_nv12(src, 4, 2, short_dst);
  EXPECT_EQ(short_dst, Buf(11, 0xAB));

  // Larger pictures go through the fast path; odd sizes drop the last chroma column and row.
  std::mt19937 rng(3);
  // 67 × 9 gives 33 × 4 = 132 chroma samples per plane; 1 × 1 gives none, so only the one Y byte
  // is copied.
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{67, 9}, {64, 64}, {1, 1}, {2, 2}}) {
    const std::size_t c = std::size_t{w / 2} * (h / 2);
    Buf in(std::size_t{w} * h + 2 * c);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    Buf out(in.size());
    i420_to_nv12(in, w, h, out);
    // The Y plane is copied as it is, then U i and V i are taken alternately from the two source
    // planes.
    Buf want(in.begin(), in.begin() + std::size_t{w} * h);
    for (std::size_t i = 0; i < c; ++i)
      want.insert(want.end(), {in[std::size_t{w} * h + i], in[std::size_t{w} * h + c + i]});
    ASSERT_EQ(out, want) << w << "x" << h;
  }
}

}  // namespace
}  // namespace velto::media
