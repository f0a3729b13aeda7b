/*
 * Copies or point-samples a block of 32-bit pixels from a source bounded in screen coordinates
 * into a bitmap whose origin is (0, 0). Both entry points first clip the destination block to the
 * bitmap, then map each remaining target pixel to a source pixel, writing zero bytes wherever that
 * source pixel lies outside the source bounds. intersect clamps one rectangle to another on its
 * own.
 */
#include "platform/pixel_copy.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velto::platform {

namespace {

// 128-bit so that (2i + 1) × source cannot overflow 64 bits for 32-bit sizes.
__extension__ using Wide = __int128;

// The source offset sampled by target offset i when `source` pixels are
// scaled to `target` pixels: the one under the target pixel's centre.
std::int64_t sample(std::int64_t i, std::int64_t source, std::int64_t target) {
  // Example: scaling 3 source pixels to 6 target pixels gives offsets 0, 0, 1, 1, 2, 2 for i = 0
  // to 5.
  return static_cast<std::int64_t>((Wide{2 * i + 1} * source) / (Wide{2} * target));
}

// Pixel (x, y) of the source, or nullptr outside its bounds.
const std::uint8_t* source_at(const SourcePixels& src, std::int64_t x, std::int64_t y) {
  if (x < src.bounds.left || x >= src.bounds.right || y < src.bounds.top || y >= src.bounds.bottom) return nullptr;
  return src.pixels + static_cast<std::size_t>(y - src.bounds.top) * src.stride +
         static_cast<std::size_t>(x - src.bounds.left) * 4;
}

}  // namespace

Rect intersect(const Rect& wanted, const Rect& bounds) {
  Rect r{std::max(wanted.left, bounds.left), std::max(wanted.top, bounds.top), std::min(wanted.right, bounds.right),
         std::min(wanted.bottom, bounds.bottom)};
  // Clamping keeps a disjoint result empty, with right == left instead of a negative width.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

void copy_pixels(const SourcePixels& src, std::int32_t x_src, std::int32_t y_src, const TargetPixels& dst,
                 std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy) {
  // Clip the destination block; 64-bit so that no sum overflows.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + cx, dst.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + cy, dst.height);
  // This also catches zero or negative cx and cy, and blocks lying wholly off the bitmap.
  if (x1 <= x0 || y1 <= y0) return;
  for (std::int64_t ty = y0; ty < y1; ++ty) {
    std::uint8_t* row = dst.pixels + static_cast<std::size_t>(ty) * dst.stride;
    // The source follows the destination by the same offset as the unclipped block, so clipping
    // the destination shifts the source equally.
    const std::int64_t sy = y_src + (ty - y);
    const std::int64_t sx_first = x_src + (x0 - x);
    const std::int64_t sx_end = sx_first + (x1 - x0);
    // The source columns that exist on this row.
    std::int64_t in_first = std::max<std::int64_t>(sx_first, src.bounds.left);
    std::int64_t in_end = std::min<std::int64_t>(sx_end, src.bounds.right);
    if (sy < src.bounds.top || sy >= src.bounds.bottom || in_end <= in_first) {
      std::memset(row + x0 * 4, 0, static_cast<std::size_t>(x1 - x0) * 4);
      continue;
    }
    // Example: sx_first = −2 and sx_end = 5 over source columns [0, 3) give 2 black pixels, 3
    // copied and 2 black.
    const std::int64_t lead = in_first - sx_first;
    const std::int64_t trail = sx_end - in_end;
    if (lead > 0) std::memset(row + x0 * 4, 0, static_cast<std::size_t>(lead) * 4);
    std::memcpy(row + (x0 + lead) * 4, source_at(src, in_first, sy), static_cast<std::size_t>(in_end - in_first) * 4);
    if (trail > 0) std::memset(row + (x1 - trail) * 4, 0, static_cast<std::size_t>(trail) * 4);
  }
}

void stretch_pixels(const SourcePixels& src, std::int32_t x_src, std::int32_t y_src, std::int32_t cx_src,
                    std::int32_t cy_src, const TargetPixels& dst, std::int32_t x, std::int32_t y, std::int32_t cx,
                    std::int32_t cy) {
  // Unlike copy_pixels, non-positive sizes are refused up front, since sample divides by the
  // target size.
  if (cx <= 0 || cy <= 0 || cx_src <= 0 || cy_src <= 0) return;
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + cx, dst.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + cy, dst.height);
  if (x1 <= x0 || y1 <= y0) return;
  // Source column of every target column, -1 where the source has none.
  std::vector<std::int64_t> column(static_cast<std::size_t>(x1 - x0));
  for (std::int64_t tx = x0; tx < x1; ++tx) {
    // i counts from the unclipped block's left edge, so clipping does not change which source
    // column a target pixel samples.
    const std::int64_t i = tx - x;
    const std::int64_t sx = x_src + sample(i, cx_src, cx);
    column[static_cast<std::size_t>(tx - x0)] =
        (sx < src.bounds.left || sx >= src.bounds.right) ? -1 : (sx - src.bounds.left) * 4;
  }
  for (std::int64_t ty = y0; ty < y1; ++ty) {
    std::uint8_t* row = dst.pixels + static_cast<std::size_t>(ty) * dst.stride + x0 * 4;
    const std::int64_t j = ty - y;
    const std::int64_t sy = y_src + sample(j, cy_src, cy);
    if (sy < src.bounds.top || sy >= src.bounds.bottom) {
      std::memset(row, 0, static_cast<std::size_t>(x1 - x0) * 4);
      continue;
    }
    const std::uint8_t* src_row = src.pixels + static_cast<std::size_t>(sy - src.bounds.top) * src.stride;
    for (std::size_t k = 0; k < column.size(); ++k) {
      if (column[k] < 0) {
        std::memset(row + k * 4, 0, 4);
      } else {
        std::memcpy(row + k * 4, src_row + column[k], 4);
      }
    }
  }
}

}  // namespace velto::platform
