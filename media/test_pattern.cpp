/*
 * Draws the moving I420 test picture. The luma plane is eight bands of a shifting ramp, the U
 * plane repeats one ramp row, and the V plane is one value per chroma row.
 */
#include "media/test_pattern.hpp"

#include <cstring>
#include <limits>

#include "media/convert.hpp"

namespace velto::media {

std::size_t fill_test_pattern_i420(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                                   std::uint64_t frame) {
  const auto need = i420_size(width, height);
  // A size that cannot be represented returns the size_t maximum and draws nothing.
  if (!need) return std::numeric_limits<std::size_t>::max();
  // Nothing to draw, and no width to take the ramp's offset modulo.
  if (buffer.size() < *need || width == 0 || height == 0) return *need;
  const std::size_t w = width, h = height;
  // (4·frame) mod w without overflowing 4·frame.
  const std::size_t g = (frame % w) * 4 % w;
  std::uint8_t* y_plane = buffer.data();
  std::size_t band_first_row = 0;
  std::size_t band = h;  // none yet
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t this_band = 8 * y / h;
    std::uint8_t* row = y_plane + y * w;
    // Rows of one band are identical, so each is copied from the band's first row. Row 0 is always
    // band 0 and band starts at h ≥ 1, so row 0 is always drawn.
    if (this_band == band) {
      std::memcpy(row, y_plane + band_first_row * w, w);
      continue;
    }
    band = this_band;
    band_first_row = y;
    const auto base = static_cast<std::uint8_t>(16 + 12 * this_band);
    for (std::size_t x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(base + (((x + g) & 255) >> 1));
  }
  const std::size_t cw = w / 2, ch = h / 2;
  // A width or height of 1 leaves the chroma planes empty, so nothing more is drawn.
  if (cw == 0 || ch == 0) return *need;
  std::uint8_t* u_plane = y_plane + w * h;
  std::uint8_t* v_plane = u_plane + cw * ch;
  for (std::size_t j = 0; j < cw; ++j) u_plane[j] = static_cast<std::uint8_t>(64 + ((j + g / 2) & 127));
  // Every U row is a copy of the first.
  for (std::size_t i = 1; i < ch; ++i) std::memcpy(u_plane + i * cw, u_plane, cw);
  for (std::size_t i = 0; i < ch; ++i) {
    // Taking frame mod 128 first keeps the sum small before it is masked to 0–127.
    std::memset(v_plane + i * cw, static_cast<int>(64 + ((frame % 128 + i) & 127)), cw);
  }
  return *need;
}

}  // namespace velto::media
