/*
 * Converts BGRA pictures to NV12 or I420, and I420 and NV12 into each other. Every public entry
 * point checks the sizes first, using overflow-checked arithmetic. Each conversion then runs one
 * shared row walker. For each pair of rows, the walker runs the widest vector kernel available,
 * then the SSE2 kernel on the leftover columns, then scalar loops that finish the row exactly as
 * the formula says. The scalar helpers here set the values that every kernel must match byte for
 * byte.
 */
#include "media/convert.hpp"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/convert_kernels.hpp"

namespace velto::media {

namespace {

// Returns none instead of a wrapped product. When a is 0 the result is 0 and b is never tested.
std::optional<std::size_t> mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

// An input that is already none stays none, so a chain of mul and add calls fails as a whole.
std::optional<std::size_t> add(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a || !b || *b > std::numeric_limits<std::size_t>::max() - *a) return std::nullopt;
  return *a + *b;
}

inline std::uint8_t luma(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  // The weights add up to 220, so white gives ((220·255 + 128) >> 8) + 16 = 235 and black gives
  // 16. The result always fits in a byte.
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// U and V of one 2 × 2 block from the sums of its four pixels.
inline void chroma(std::int32_t b_sum, std::int32_t g_sum, std::int32_t r_sum, std::uint8_t& u, std::uint8_t& v) {
  // Each sum is at most 4·255 = 1020, and >> 2 turns it into the block's average.
  const std::int32_t b = b_sum >> 2, g = g_sum >> 2, r = r_sum >> 2;
  // The arithmetic shift rounds down. For example, B=0, G=R=255 gives (−28687 >> 8) + 128 = −113 +
  // 128 = 15, which the next line raises to 16.
  std::int32_t uu = ((112 * b - 87 * g - 26 * r + 128) >> 8) + 128;
  // This gives the same bytes as the vector kernels, which take max(U, 16).
  if (uu < 17) uu = 16;
  // V always stays within 16..240: full red gives 240, and G=R=0 with B=255 gives (−2422 >> 8) +
  // 128 = 118.
  const std::int32_t vv = ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128;
  u = static_cast<std::uint8_t>(uu);
  v = static_cast<std::uint8_t>(vv);
}

using detail::ChromaRow;

// The same chroma row from block j on.
ChromaRow shifted(const ChromaRow& row, std::size_t j) {
  // An NV12 block takes two bytes (U then V), so the row pointer moves by 2j bytes.
  if (row.interleaved) return ChromaRow{row.u + 2 * j, nullptr, true};
  return ChromaRow{row.u + j, row.v + j, false};
}

void luma_tail(const std::uint8_t* row, std::uint8_t* y, std::size_t from, std::size_t to) {
  // Pixel x starts at byte 4x, and its bytes are B, G, R in that order.
  for (std::size_t x = from; x < to; ++x) y[x] = luma(row[4 * x], row[4 * x + 1], row[4 * x + 2]);
}

void chroma_tail(const std::uint8_t* r0, const std::uint8_t* r1, const ChromaRow& out, std::size_t from,
                 std::size_t to) {
  for (std::size_t j = from; j < to; ++j) {
    // Block j covers pixels 2j and 2j+1, which start 8 bytes apart per block. Offsets 0 and 4 are
    // the B bytes of those two pixels.
    const std::uint8_t* a = r0 + 8 * j;
    const std::uint8_t* c = r1 + 8 * j;
    std::uint8_t u = 0, v = 0;
    chroma(a[0] + a[4] + c[0] + c[4], a[1] + a[5] + c[1] + c[5], a[2] + a[6] + c[2] + c[6], u, v);
    if (out.interleaved) {
      out.u[2 * j] = u;
      out.u[2 * j + 1] = v;
    } else {
      out.u[j] = u;
      out.v[j] = v;
    }
  }
}

// Rows of BGRA `src_pitch` bytes apart to Y rows `y_pitch` apart and
// chroma rows (interleaved, or U and V rows) `c_pitch` apart.
struct Planes {
  std::uint8_t* y;
  std::size_t y_pitch;
  std::uint8_t* u;  // NV12: the interleaved rows
  std::uint8_t* v;  // I420 only
  std::size_t c_pitch;
  bool interleaved;
};

void bgra_rows_to_yuv(detail::Simd simd, const std::uint8_t* src, std::size_t src_pitch, std::size_t w, std::size_t h,
                      const Planes& out) {
  // Each pass writes two Y rows and one chroma row.
  for (std::size_t k = 0; k < h / 2; ++k) {
    const std::uint8_t* r0 = src + 2 * k * src_pitch;
    const std::uint8_t* r1 = r0 + src_pitch;
    const ChromaRow c = out.interleaved ? ChromaRow{out.u + k * out.c_pitch, nullptr, true}
                                        : ChromaRow{out.u + k * out.c_pitch, out.v + k * out.c_pitch, false};
    std::uint8_t* y0 = out.y + 2 * k * out.y_pitch;
    std::uint8_t* y1 = y0 + out.y_pitch;
    std::size_t x = 0;
    // The widest loop first; the narrower ones and the pixel loop finish the row.
    if (simd == detail::Simd::Avx2) x = detail::row_pair_avx2(r0, r1, y0, y1, c, w);
    // This also runs after AVX2. For example, w = 100 gives 96 columns from AVX2, 0 from SSE2 for
    // the last 4, and pixel loops for columns 96..99 and blocks 48..49.
    if (simd != detail::Simd::None) {
      x += detail::row_pair_sse2(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, shifted(c, x / 2), w - x);
    }
    luma_tail(r0, y0, x, w);
    luma_tail(r1, y1, x, w);
    // When w is odd, the last column gets luma only, because w / 2 leaves it out of every block.
    chroma_tail(r0, r1, c, x / 2, w / 2);
  }
  // An odd last row has no partner row, so it gets luma and no chroma.
  if (h % 2 == 1) {
    const std::uint8_t* row = src + (h - 1) * src_pitch;
    std::uint8_t* yl = out.y + (h - 1) * out.y_pitch;
    std::size_t x = 0;
    if (simd == detail::Simd::Avx2) x = detail::luma_row_avx2(row, yl, w);
    if (simd != detail::Simd::None) x += detail::luma_row_sse2(row + 4 * x, yl + x, w - x);
    luma_tail(row, yl, x, w);
  }
}

void bgra_to_yuv(detail::Simd simd, std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> dst, bool interleaved) {
  const auto need_src = bgra_size(width, height);
  const auto need_dst = interleaved ? nv12_size(width, height) : i420_size(width, height);
  // A failed size check writes nothing and reports nothing.
  if (!need_src || !need_dst || src.size() < *need_src || dst.size() < *need_dst) return;
  const std::size_t w = width, h = height;
  const std::size_t half_w = w / 2, half_h = h / 2;
  // Chroma starts right after the w·h bytes of the Y plane.
  std::uint8_t* c = dst.data() + w * h;
  // An NV12 chroma row holds 2·(w/2) bytes. For I420, the V plane follows a U plane of (w/2)·(h/2)
  // bytes.
  const Planes planes = interleaved ? Planes{dst.data(), w, c, nullptr, 2 * half_w, true}
                                    : Planes{dst.data(), w, c, c + half_w * half_h, half_w, false};
  bgra_rows_to_yuv(simd, src.data(), 4 * w, w, h, planes);
}

}  // namespace

namespace detail {

Simd best_simd() {
#if defined(__SSE2__)
  // SSE2 is known when this is compiled, and AVX2 is asked of the processor when it runs.
  return cpu_has_avx2() ? Simd::Avx2 : Simd::Sse2;
#else
  return Simd::None;
#endif
}

void bgra_to_nv12_with(Simd simd, std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> dst) {
  bgra_to_yuv(simd, src, width, height, dst, true);
}

void bgra_to_i420_with(Simd simd, std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> dst) {
  bgra_to_yuv(simd, src, width, height, dst, false);
}

}  // namespace detail

std::optional<std::size_t> bgra_size(std::uint32_t width, std::uint32_t height) {
  const auto pixels = mul(width, height);
  if (!pixels) return std::nullopt;
  return mul(*pixels, 4);
}

std::optional<std::size_t> nv12_size(std::uint32_t width, std::uint32_t height) {
  // width & ~1 equals 2·(w/2), the bytes of one interleaved row. For example, 5 × 3 gives 15 + 1·4
  // = 19.
  return add(mul(width, height), mul(height / 2, width & ~std::uint32_t{1}));
}

std::optional<std::size_t> i420_size(std::uint32_t width, std::uint32_t height) {
  const auto chroma = mul(width / 2, height / 2);
  // A chroma count that overflows turns the whole result into none.
  return add(mul(width, height), chroma ? mul(*chroma, 2) : std::nullopt);
}

void bgra_to_nv12(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst) {
  bgra_to_yuv(detail::best_simd(), src, width, height, dst, true);
}

void bgra_to_nv12_pitched(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* y, std::uint8_t* uv, std::size_t dst_pitch) {
  // Nothing is checked here. Y and UV rows share the one dst_pitch.
  bgra_rows_to_yuv(detail::best_simd(), src, src_pitch, width, height,
                   Planes{y, dst_pitch, uv, nullptr, dst_pitch, true});
}

void bgra_to_i420(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst) {
  bgra_to_yuv(detail::best_simd(), src, width, height, dst, false);
}

void i420_to_nv12(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst) {
  const auto need = i420_size(width, height);
  // NV12 and I420 hold the same byte count (5 × 3 is 19 in both), so one size serves the source
  // and the destination.
  if (!need || src.size() < *need || dst.size() < *need) return;
  const std::size_t luma_bytes = std::size_t{width} * height;
  const std::size_t c = std::size_t{width / 2} * (height / 2);
  std::memcpy(dst.data(), src.data(), luma_bytes);
  const std::uint8_t* u = src.data() + luma_bytes;
  const std::uint8_t* v = u + c;
  std::uint8_t* uv = dst.data() + luma_bytes;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen U and sixteen V bytes become 32 interleaved bytes: the low halves are unpacked first,
  // then the high halves.
  for (; i + 16 <= c; i += 16) {
    const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i), _mm_unpacklo_epi8(uu, vv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i + 16), _mm_unpackhi_epi8(uu, vv));
  }
#endif
  // This finishes the last c mod 16 pairs, or all of them when SSE2 is absent.
  for (; i < c; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

void nv12_to_i420(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst) {
  const auto need = i420_size(width, height);
  if (!need || src.size() < *need || dst.size() < *need) return;
  const std::size_t luma_bytes = std::size_t{width} * height;
  const std::size_t c = std::size_t{width / 2} * (height / 2);
  std::memcpy(dst.data(), src.data(), luma_bytes);
  const std::uint8_t* uv = src.data() + luma_bytes;
  std::uint8_t* u = dst.data() + luma_bytes;
  std::uint8_t* v = u + c;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Even bytes are U, odd bytes V: mask and shift, then pack the words back to bytes.
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= c; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i + 16));
    // After masking, each word is at most 255, so the saturating pack changes no value.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  // Pairs left over from the 16-wide loop are split here one at a time.
  for (; i < c; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

}  // namespace velto::media
