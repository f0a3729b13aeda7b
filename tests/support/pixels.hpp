#pragma once
// Pictures of the capture and display tests: BGRA pixels read and written as
// 0xRRGGBB colours, and the NV12 picture the converter makes of one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/convert.hpp"

namespace velto::test {

namespace colors {
constexpr std::uint32_t red = 0xFF0000;
constexpr std::uint32_t green = 0x00FF00;
constexpr std::uint32_t blue = 0x0000FF;
constexpr std::uint32_t white = 0xFFFFFF;
constexpr std::uint32_t yellow = 0xFFFF00;
constexpr std::uint32_t grey = 0x808080;
}  // namespace colors

// The colour of the BGRA pixel at (x, y) of a picture `width` pixels wide.
inline std::uint32_t bgra_pixel(std::span<const std::uint8_t> view, std::int32_t width, std::int32_t x,
                                std::int32_t y) {
  const auto* p = view.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// Every BGRA pixel of `view` has that colour.
inline bool all_pixels(std::span<const std::uint8_t> view, std::uint32_t color) {
  for (std::size_t i = 0; i + 3 < view.size(); i += 4) {
    if ((std::uint32_t{view[i]} | std::uint32_t{view[i + 1]} << 8 | std::uint32_t{view[i + 2]} << 16) != color) {
      return false;
    }
  }
  return true;
}

// The NV12 picture of a w × h BGRA picture painted by `paint(x, y)`.
template <typename Paint>
std::vector<std::uint8_t> nv12_of(std::uint32_t w, std::uint32_t h, Paint paint) {
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = paint(x, y);
      auto* p = &bgra[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(c);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c >> 16);
      p[3] = 0;
    }
  }
  std::vector<std::uint8_t> out(*media::nv12_size(w, h));
  media::bgra_to_nv12(bgra, w, h, out);
  return out;
}

inline std::vector<std::uint8_t> solid_nv12(std::uint32_t w, std::uint32_t h, std::uint32_t color) {
  return nv12_of(w, h, [&](std::uint32_t, std::uint32_t) { return color; });
}

}  // namespace velto::test
