// SSE2 and AVX2 loops of the colour converters. Both keep the pixels in
// 32-bit lanes split into 16-bit pairs (B | R << 16 and G | X << 16) so that
// pmaddwd weighs two channels at once; every value equals the scalar formula.

#include "media/convert_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELTO_X86 1
#endif

namespace velto::media::detail {

#if defined(VELTO_X86)

namespace {

// Four BGRX pixels split into 16-bit pairs in each 32-bit lane: B | R << 16
// and G | X << 16, the form pmaddwd weighs.
struct Split {
  __m128i br;
  __m128i gx;
};

inline Split split(const std::uint8_t* p) {
  const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  return Split{_mm_and_si128(px, low_bytes), _mm_and_si128(_mm_srli_epi32(px, 8), low_bytes)};
}

// Luma of four pixels in 32-bit lanes. The offset folds in the rounding 128
// and the +16 (16 << 8), which commute with the shift.
inline __m128i luma4(const Split& s) {
  const __m128i sum =
      _mm_add_epi32(_mm_madd_epi16(s.br, _mm_set1_epi32(16 | (47 << 16))), _mm_madd_epi16(s.gx, _mm_set1_epi32(157)));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128 + (16 << 8))), 8);
}

// Sixteen luma bytes from sixteen split pixels.
inline void store_luma16(const Split* s, std::uint8_t* y) {
  const __m128i lo = _mm_packs_epi32(luma4(s[0]), luma4(s[1]));
  const __m128i hi = _mm_packs_epi32(luma4(s[2]), luma4(s[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(lo, hi));
}

inline void luma16(const std::uint8_t* row, std::uint8_t* y) {
  const Split s[4] = {split(row), split(row + 16), split(row + 32), split(row + 48)};
  store_luma16(s, y);
}

// U and V of the two blocks under four pixels of each of two rows, in
// 32-bit lanes 0 and 2 of `u` and `v`.
inline void chroma2(const Split& a, const Split& c, __m128i& u, __m128i& v) {
  __m128i br = _mm_add_epi16(a.br, c.br);
  __m128i gx = _mm_add_epi16(a.gx, c.gx);
  // Add the right-hand pixel of each block to the left-hand one, then average.
  br = _mm_srli_epi16(_mm_add_epi16(br, _mm_srli_epi64(br, 32)), 2);
  gx = _mm_srli_epi16(_mm_add_epi16(gx, _mm_srli_epi64(gx, 32)), 2);
  const __m128i u_sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(112 | (-26 * 65536))),
                                      _mm_madd_epi16(gx, _mm_set1_epi32(0xFFFF & -87)));
  const __m128i v_sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32((0xFFFF & -10) | (112 << 16))),
                                      _mm_madd_epi16(gx, _mm_set1_epi32(0xFFFF & -102)));
  // (x + 128) >> 8 + 128 as one shift: every sum is above -32896.
  const __m128i offset = _mm_set1_epi32(128 + (128 << 8));
  u = _mm_srai_epi32(_mm_add_epi32(u_sum, offset), 8);
  v = _mm_srai_epi32(_mm_add_epi32(v_sum, offset), 8);
}

// Lanes 0 and 2 of a and b, in that order.
inline __m128i even_lanes(__m128i a, __m128i b) {
  return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                            _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

// Luma of two rows and chroma of their eight blocks from sixteen columns.
inline void row_pair16(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                       const ChromaRow& out, std::size_t j) {
  // Every pixel is loaded and split once, for its luma and its block's chroma.
  const Split a[4] = {split(r0), split(r0 + 16), split(r0 + 32), split(r0 + 48)};
  const Split c[4] = {split(r1), split(r1 + 16), split(r1 + 32), split(r1 + 48)};
  store_luma16(a, y0);
  store_luma16(c, y1);
  __m128i u[4], v[4];
  for (int i = 0; i < 4; ++i) chroma2(a[i], c[i], u[i], v[i]);
  const __m128i u16 =
      _mm_max_epi16(_mm_packs_epi32(even_lanes(u[0], u[1]), even_lanes(u[2], u[3])), _mm_set1_epi16(16));
  const __m128i v16 = _mm_packs_epi32(even_lanes(v[0], v[1]), even_lanes(v[2], v[3]));
  const __m128i zero = _mm_setzero_si128();
  const __m128i u8 = _mm_packus_epi16(u16, zero);
  const __m128i v8 = _mm_packus_epi16(v16, zero);
  if (out.interleaved) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.u + 2 * j), _mm_unpacklo_epi8(u8, v8));
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.u + j), u8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.v + j), v8);
  }
}

}  // namespace

std::size_t row_pair_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                          const ChromaRow& out, std::size_t w) {
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) row_pair16(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, out, x / 2);
  return x;
}

std::size_t luma_row_sse2(const std::uint8_t* row, std::uint8_t* y, std::size_t w) {
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) luma16(row + 4 * x, y + x);
  return x;
}

// The same steps eight pixels wide. AVX2 packs within 128-bit halves, so
// the results are put back in order with one cross-lane permute.
#define VELTO_AVX2 __attribute__((target("avx2")))

namespace {

struct Split8 {
  __m256i br;
  __m256i gx;
};

VELTO_AVX2 inline Split8 split8(const std::uint8_t* p) {
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  return Split8{_mm256_and_si256(px, low_bytes), _mm256_and_si256(_mm256_srli_epi32(px, 8), low_bytes)};
}

VELTO_AVX2 inline __m256i luma8(const Split8& s) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.br, _mm256_set1_epi32(16 | (47 << 16))),
                                       _mm256_madd_epi16(s.gx, _mm256_set1_epi32(157)));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128 + (16 << 8))), 8);
}

// Dword order after packing within halves: 0, 2, 4, 6 | 1, 3, 5, 7 of what is wanted.
VELTO_AVX2 inline __m256i in_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

VELTO_AVX2 inline void store_luma32(const Split8* s, std::uint8_t* y) {
  const __m256i lo = _mm256_packs_epi32(luma8(s[0]), luma8(s[1]));
  const __m256i hi = _mm256_packs_epi32(luma8(s[2]), luma8(s[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), in_order(_mm256_packus_epi16(lo, hi)));
}

VELTO_AVX2 inline void chroma4(const Split8& a, const Split8& c, __m256i& u, __m256i& v) {
  __m256i br = _mm256_add_epi16(a.br, c.br);
  __m256i gx = _mm256_add_epi16(a.gx, c.gx);
  br = _mm256_srli_epi16(_mm256_add_epi16(br, _mm256_srli_epi64(br, 32)), 2);
  gx = _mm256_srli_epi16(_mm256_add_epi16(gx, _mm256_srli_epi64(gx, 32)), 2);
  const __m256i u_sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(112 | (-26 * 65536))),
                                         _mm256_madd_epi16(gx, _mm256_set1_epi32(0xFFFF & -87)));
  const __m256i v_sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32((0xFFFF & -10) | (112 << 16))),
                                         _mm256_madd_epi16(gx, _mm256_set1_epi32(0xFFFF & -102)));
  const __m256i offset = _mm256_set1_epi32(128 + (128 << 8));
  u = _mm256_srai_epi32(_mm256_add_epi32(u_sum, offset), 8);
  v = _mm256_srai_epi32(_mm256_add_epi32(v_sum, offset), 8);
}

// Lanes 0 and 2 of each half of a and b: blocks 4i, 4i+1, 4j, 4j+1 | 4i+2, 4i+3, 4j+2, 4j+3.
VELTO_AVX2 inline __m256i even_lanes8(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi64(_mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                               _mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

VELTO_AVX2 inline void row_pair32(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                                  const ChromaRow& out, std::size_t j) {
  const Split8 a[4] = {split8(r0), split8(r0 + 32), split8(r0 + 64), split8(r0 + 96)};
  const Split8 c[4] = {split8(r1), split8(r1 + 32), split8(r1 + 64), split8(r1 + 96)};
  store_luma32(a, y0);
  store_luma32(c, y1);
  __m256i u[4], v[4];
  for (int i = 0; i < 4; ++i) chroma4(a[i], c[i], u[i], v[i]);
  // Sixteen blocks as 16-bit values in order.
  const __m256i u16 = _mm256_max_epi16(in_order(_mm256_packs_epi32(even_lanes8(u[0], u[1]), even_lanes8(u[2], u[3]))),
                                       _mm256_set1_epi16(16));
  const __m256i v16 = in_order(_mm256_packs_epi32(even_lanes8(v[0], v[1]), even_lanes8(v[2], v[3])));
  if (out.interleaved) {
    const __m256i uv = _mm256_packus_epi16(_mm256_unpacklo_epi16(u16, v16), _mm256_unpackhi_epi16(u16, v16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.u + 2 * j), uv);
  } else {
    // U0-7 V0-7 | U8-15 V8-15, then U0-15 | V0-15.
    const __m256i planes = _mm256_permute4x64_epi64(_mm256_packus_epi16(u16, v16), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.u + j), _mm256_castsi256_si128(planes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.v + j), _mm256_extracti128_si256(planes, 1));
  }
}

}  // namespace

VELTO_AVX2 std::size_t row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                                     const ChromaRow& out, std::size_t w) {
  std::size_t x = 0;
  for (; x + 32 <= w; x += 32) row_pair32(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, out, x / 2);
  return x;
}

VELTO_AVX2 std::size_t luma_row_avx2(const std::uint8_t* row, std::uint8_t* y, std::size_t w) {
  std::size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const Split8 s[4] = {split8(row + 4 * x), split8(row + 4 * x + 32), split8(row + 4 * x + 64),
                         split8(row + 4 * x + 96)};
    store_luma32(s, y + x);
  }
  return x;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#else

std::size_t row_pair_sse2(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, const ChromaRow&,
                          std::size_t) {
  return 0;
}
std::size_t luma_row_sse2(const std::uint8_t*, std::uint8_t*, std::size_t) { return 0; }
std::size_t row_pair_avx2(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, const ChromaRow&,
                          std::size_t) {
  return 0;
}
std::size_t luma_row_avx2(const std::uint8_t*, std::uint8_t*, std::size_t) { return 0; }
bool cpu_has_avx2() { return false; }

#endif

}  // namespace velto::media::detail
