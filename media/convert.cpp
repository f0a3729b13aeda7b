#include "media/convert.hpp"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto::media {

namespace {

std::optional<std::size_t> mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

std::optional<std::size_t> add(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a || !b || *b > std::numeric_limits<std::size_t>::max() - *a) return std::nullopt;
  return *a + *b;
}

inline std::uint8_t luma(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// U and V of one 2 × 2 block from the sums of its four pixels.
inline void chroma(std::int32_t b_sum, std::int32_t g_sum, std::int32_t r_sum, std::uint8_t& u, std::uint8_t& v) {
  const std::int32_t b = b_sum >> 2, g = g_sum >> 2, r = r_sum >> 2;
  std::int32_t uu = ((112 * b - 87 * g - 26 * r + 128) >> 8) + 128;
  if (uu < 17) uu = 16;
  const std::int32_t vv = ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128;
  u = static_cast<std::uint8_t>(uu);
  v = static_cast<std::uint8_t>(vv);
}

// Where the chroma of one row of blocks goes.
struct ChromaRow {
  std::uint8_t* u;   // NV12: the interleaved row; I420: the U row
  std::uint8_t* v;   // I420: the V row
  bool interleaved;  // NV12
};

void luma_tail(const std::uint8_t* row, std::uint8_t* y, std::size_t from, std::size_t to) {
  for (std::size_t x = from; x < to; ++x) y[x] = luma(row[4 * x], row[4 * x + 1], row[4 * x + 2]);
}

void chroma_tail(const std::uint8_t* r0, const std::uint8_t* r1, const ChromaRow& out, std::size_t from,
                 std::size_t to) {
  for (std::size_t j = from; j < to; ++j) {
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

#if defined(__SSE2__)

// Luma of four BGRX pixels in 32-bit lanes. The offset folds in the
// rounding 128 and the +16 (16 << 8), which commute with the shift.
inline __m128i luma4(__m128i px) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i br = _mm_and_si128(px, low_bytes);                     // B | R << 16
  const __m128i gx = _mm_and_si128(_mm_srli_epi32(px, 8), low_bytes);  // G | X << 16
  const __m128i sum =
      _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(16 | (47 << 16))), _mm_madd_epi16(gx, _mm_set1_epi32(157)));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128 + (16 << 8))), 8);
}

// Sixteen luma bytes from sixteen pixels.
inline void luma16(const std::uint8_t* row, std::uint8_t* y) {
  const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
  const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 32));
  const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 48));
  const __m128i lo = _mm_packs_epi32(luma4(p0), luma4(p1));
  const __m128i hi = _mm_packs_epi32(luma4(p2), luma4(p3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(lo, hi));
}

// U and V of the two blocks of four pixels of each row, in 32-bit lanes 0
// and 2 of `u` and `v`.
inline void chroma2(__m128i a, __m128i c, __m128i& u, __m128i& v) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  __m128i br = _mm_add_epi16(_mm_and_si128(a, low_bytes), _mm_and_si128(c, low_bytes));
  __m128i gx =
      _mm_add_epi16(_mm_and_si128(_mm_srli_epi32(a, 8), low_bytes), _mm_and_si128(_mm_srli_epi32(c, 8), low_bytes));
  // Add the right-hand pixel of each block to the left-hand one, then average.
  br = _mm_srli_epi16(_mm_add_epi16(br, _mm_srli_epi64(br, 32)), 2);
  gx = _mm_srli_epi16(_mm_add_epi16(gx, _mm_srli_epi64(gx, 32)), 2);
  const __m128i u_sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(112 | (-26 * 65536))),
                                      _mm_madd_epi16(gx, _mm_set1_epi32(0xFFFF & -87)));
  const __m128i v_sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32((0xFFFF & -10) | (112 << 16))),
                                      _mm_madd_epi16(gx, _mm_set1_epi32(0xFFFF & -102)));
  // (x + 128) >> 8 + 128 as one shift: every sum is above −32896.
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
  luma16(r0, y0);
  luma16(r1, y1);
  __m128i u[4], v[4];
  for (int i = 0; i < 4; ++i) {
    chroma2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 16 * i)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 16 * i)), u[i], v[i]);
  }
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

#endif

void luma_row(const std::uint8_t* row, std::uint8_t* y, std::size_t w) {
  std::size_t x = 0;
#if defined(__SSE2__)
  for (; x + 16 <= w; x += 16) luma16(row + 4 * x, y + x);
#endif
  luma_tail(row, y, x, w);
}

void row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1, const ChromaRow& out,
              std::size_t w) {
  std::size_t x = 0;
#if defined(__SSE2__)
  for (; x + 16 <= w; x += 16) row_pair16(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, out, x / 2);
#endif
  luma_tail(r0, y0, x, w);
  luma_tail(r1, y1, x, w);
  chroma_tail(r0, r1, out, x / 2, w / 2);
}

void bgra_to_yuv(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> dst, bool interleaved) {
  const auto need_src = bgra_size(width, height);
  const auto need_dst = interleaved ? nv12_size(width, height) : i420_size(width, height);
  if (!need_src || !need_dst || src.size() < *need_src || dst.size() < *need_dst) return;
  const std::size_t w = width, h = height;
  const std::size_t luma_bytes = w * h;
  const std::size_t stride = 4 * w;
  const std::size_t half_w = w / 2, half_h = h / 2;
  std::uint8_t* y = dst.data();
  std::uint8_t* c = dst.data() + luma_bytes;
  for (std::size_t k = 0; k < half_h; ++k) {
    const std::uint8_t* r0 = src.data() + 2 * k * stride;
    ChromaRow out{};
    if (interleaved) {
      out = ChromaRow{c + k * 2 * half_w, nullptr, true};
    } else {
      out = ChromaRow{c + k * half_w, c + half_w * half_h + k * half_w, false};
    }
    row_pair(r0, r0 + stride, y + 2 * k * w, y + (2 * k + 1) * w, out, w);
  }
  if (h % 2 == 1) luma_row(src.data() + (h - 1) * stride, y + (h - 1) * w, w);
}

}  // namespace

std::optional<std::size_t> bgra_size(std::uint32_t width, std::uint32_t height) {
  const auto pixels = mul(width, height);
  if (!pixels) return std::nullopt;
  return mul(*pixels, 4);
}

std::optional<std::size_t> nv12_size(std::uint32_t width, std::uint32_t height) {
  return add(mul(width, height), mul(height / 2, width & ~std::uint32_t{1}));
}

std::optional<std::size_t> i420_size(std::uint32_t width, std::uint32_t height) {
  const auto chroma = mul(width / 2, height / 2);
  return add(mul(width, height), chroma ? mul(*chroma, 2) : std::nullopt);
}

void bgra_to_nv12(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst) {
  bgra_to_yuv(src, width, height, dst, true);
}

void bgra_to_i420(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst) {
  bgra_to_yuv(src, width, height, dst, false);
}

void i420_to_nv12(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst) {
  const auto need = i420_size(width, height);
  if (!need || src.size() < *need || dst.size() < *need) return;
  const std::size_t luma_bytes = std::size_t{width} * height;
  const std::size_t c = std::size_t{width / 2} * (height / 2);
  std::memcpy(dst.data(), src.data(), luma_bytes);
  const std::uint8_t* u = src.data() + luma_bytes;
  const std::uint8_t* v = u + c;
  std::uint8_t* uv = dst.data() + luma_bytes;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= c; i += 16) {
    const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i), _mm_unpacklo_epi8(uu, vv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i + 16), _mm_unpackhi_epi8(uu, vv));
  }
#endif
  for (; i < c; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

}  // namespace velto::media
