#pragma once
// Copying and scaling 32-bit pixels between surfaces, for the back ends of
// the screen-grab service. Sources answer black outside their bounds, as a
// grab of an area off the screen does; destinations are clipped.

#include <cstddef>
#include <cstdint>

#include "platform/win_types.hpp"

namespace velto::platform {

// Read-only pixels covering `bounds` (screen coordinates); pixel (x, y) is at
// pixels + (y - bounds.top) * stride + (x - bounds.left) * 4.
struct SourcePixels {
  const std::uint8_t* pixels = nullptr;
  Rect bounds;
  std::size_t stride = 0;
};

// A bitmap with its origin at (0, 0).
struct TargetPixels {
  std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
};

// The cx × cy block at (x_src, y_src) of `src` to (x, y) of `dst`.
void copy_pixels(const SourcePixels& src, std::int32_t x_src, std::int32_t y_src, const TargetPixels& dst,
                 std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy);

// The cx_src × cy_src block at (x_src, y_src) of `src` scaled to cx × cy at
// (x, y) of `dst` by taking, for every target pixel, the source pixel under
// its centre. All sizes must be positive.
void stretch_pixels(const SourcePixels& src, std::int32_t x_src, std::int32_t y_src, std::int32_t cx_src,
                    std::int32_t cy_src, const TargetPixels& dst, std::int32_t x, std::int32_t y, std::int32_t cx,
                    std::int32_t cy);

// The part of `wanted` that lies inside `bounds` (empty rectangles have right <= left).
Rect intersect(const Rect& wanted, const Rect& bounds);

}  // namespace velto::platform
