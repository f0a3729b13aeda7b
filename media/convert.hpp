#pragma once
// Colour conversion on the processor: 32-bit BGRA pictures (B, G, R, X
// bytes, rows without gaps) to NV12 or I420 with the BT.709 limited-range
// integer coefficients, and I420 to NV12. None of them allocates; when a
// buffer is too short nothing is written.
//
// Sizes for w × h (halves rounded down): NV12 is the Y plane of w·h bytes,
// then h/2 rows of w/2 interleaved U, V pairs; I420 is the Y plane, then a U
// and a V plane of (w/2)·(h/2) bytes each. An odd last column or row adds
// to Y only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velto::media {

// Bytes of a w × h picture in each layout; none when the count does not fit.
std::optional<std::size_t> bgra_size(std::uint32_t width, std::uint32_t height);
std::optional<std::size_t> nv12_size(std::uint32_t width, std::uint32_t height);
std::optional<std::size_t> i420_size(std::uint32_t width, std::uint32_t height);

// Y = ((47R + 157G + 16B + 128) >> 8) + 16 for every pixel; U and V from the
// average of each 2 × 2 block (sum of four >> 2):
// U = ((112B − 87G − 26R + 128) >> 8) + 128, raised to 16 when below 17;
// V = ((112R − 102G − 10B + 128) >> 8) + 128 (arithmetic shifts).
void bgra_to_nv12(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst);
// The same values from rows `src_pitch` bytes apart, into an NV12 picture
// whose Y rows (at `y`) and interleaved chroma rows (at `uv`) lie
// `dst_pitch` bytes apart, as a texture in memory holds them. The caller
// makes sure the buffers are that large.
void bgra_to_nv12_pitched(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* y, std::uint8_t* uv, std::size_t dst_pitch);
// The same values written as I420.
void bgra_to_i420(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst);
// Copies Y and interleaves the U and V planes.
void i420_to_nv12(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst);
// Copies Y and splits the interleaved chroma into a U and a V plane: the
// planar input of encoders that take no NV12.
void nv12_to_i420(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst);

namespace detail {
// The vector instructions the converters use: the widest the processor has.
// The forms with a choice let tests check every one against the formula.
enum class Simd { None, Sse2, Avx2 };
Simd best_simd();
void bgra_to_nv12_with(Simd simd, std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> dst);
void bgra_to_i420_with(Simd simd, std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> dst);
}  // namespace detail

}  // namespace velto::media
