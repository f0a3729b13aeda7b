/*
 * Draws and reads back the synthetic I420 test picture. The constructor sizes one packed buffer
 * filled with neutral 128. moving_picture_layout turns a width and height into even band, cell,
 * bar and noise sizes, and draw_moving_picture paints frame `index` with them. read_frame_counter
 * rebuilds the same layout from the decoded size to find the counter cells, so drawing and reading
 * agree only through that one function.
 */
#include "tests/support/media/test_picture.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velto::test {
namespace {

// Clears the low bit, so 41 becomes 40 and 3 becomes 2.
constexpr int even_down(int v) { return v & ~1; }
constexpr int cells = 16;

// A cheap well-mixed hash (the finaliser of SplitMix64).
std::uint32_t noise(std::uint64_t frame, int row, int x) {
  std::uint64_t z =
      frame * 0x9E3779B97F4A7C15ull + (static_cast<std::uint64_t>(row) << 32) + static_cast<std::uint32_t>(x);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

}  // namespace

I420Picture::I420Picture(int w, int h) : width(w), height(h) {
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) {
    throw std::invalid_argument("I420 picture needs a positive even width and height");
  }
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  // Y takes w×h bytes and U and V a quarter each, so 640×480 needs 307200 + 153600 bytes; 128 is
  // mid grey in luma and no colour in chroma.
  data.assign(luma + luma / 2, 128);
}

MovingPictureLayout moving_picture_layout(int width, int height) {
  MovingPictureLayout l;
  // For 640×480 this gives cell_width 40, band_height min(40, 120) = 40, bar_width 40, bar_step 8
  // and noise_top 360.
  l.cell_width = std::max(2, even_down(width / cells));
  l.band_height = std::max(2, even_down(std::min(l.cell_width, height / 4)));
  l.bar_width = std::max(2, even_down(width / 16));
  l.bar_step = std::max(2, even_down(width / 80));
  l.noise_top = std::max(l.band_height, even_down(height - height / 4));
  return l;
}

void draw_moving_picture(I420Picture& p, std::uint64_t index) {
  const int w = p.width, h = p.height;
  if (w <= 0 || h <= 0) return;
  const auto l = moving_picture_layout(w, h);
  const int band = std::min(l.band_height, h);
  const auto counter = static_cast<std::uint16_t>(index & 0xFFFF);
  // Taking index mod w first keeps the product small; for w 640, step 8 and index 100 the bar
  // starts at 800 % 640 = 160.
  const int bar_x = static_cast<int>((index % static_cast<std::uint64_t>(w)) * l.bar_step % w);

  std::uint8_t* y = p.y();
  for (int row = 0; row < h; ++row) {
    std::uint8_t* line = y + static_cast<std::size_t>(row) * w;
    if (row < band) {
      std::memset(line, 16, w);
      for (int i = 0; i < cells; ++i) {
        // Cell 0 holds bit 15, so the cells read left to right from the most significant bit.
        if (((counter >> (cells - 1 - i)) & 1) == 0) continue;
        const int x0 = i * l.cell_width;
        if (x0 >= w) break;
        std::memset(line + x0, 235, std::min(l.cell_width, w - x0));
      }
      continue;
    }
    if (row >= l.noise_top) {
      // Fresh noise every frame: no motion search can predict it, so the
      // encoders spend their target rate here.
      for (int x = 0; x < w; ++x) line[x] = static_cast<std::uint8_t>(16 + noise(index, row, x) % 220);
    } else {
      // At least 1, so the ramp's division never hits zero when the noise starts right under the
      // band.
      const int span = std::max(1, l.noise_top - band - 1);
      std::memset(line, 40 + 100 * (row - band) / span, w);
    }
    // Each bar pixel wraps through % w, so a bar near the right edge goes on at the left.
    for (int x = 0; x < l.bar_width; ++x) line[(bar_x + x) % w] = 180;
  }

  // Chroma: neutral, with the bar coloured below the band (bar_x and
  // bar_width are even, so the bar covers whole chroma samples).
  const int cw = w / 2, ch = h / 2;
  std::memset(p.u(), 128, static_cast<std::size_t>(cw) * ch);
  std::memset(p.v(), 128, static_cast<std::size_t>(cw) * ch);
  // Chroma rows start at band / 2 because each chroma row covers two luma rows.
  for (int row = band / 2; row < ch; ++row) {
    for (int x = 0; x < l.bar_width / 2; ++x) {
      const std::size_t at = static_cast<std::size_t>(row) * cw + (bar_x / 2 + x) % cw;
      p.u()[at] = 200;
      p.v()[at] = 200;
    }
  }
}

std::optional<std::uint16_t> read_frame_counter(std::span<const std::uint8_t> luma, int width, int height, int stride) {
  if (width <= 0 || height <= 0 || stride < width) return std::nullopt;
  const auto l = moving_picture_layout(width, height);
  // A width under 32 cannot hold 16 cells of at least 2 pixels, and a band taller than the picture
  // cannot be read, so both give nothing.
  if (l.cell_width * cells > width || l.band_height > height) return std::nullopt;
  const std::size_t row = static_cast<std::size_t>(l.band_height / 2);
  if (luma.size() < row * static_cast<std::size_t>(stride) + static_cast<std::size_t>(width)) return std::nullopt;
  std::uint16_t value = 0;
  for (int i = 0; i < cells; ++i) {
    const std::size_t x = static_cast<std::size_t>(i * l.cell_width + l.cell_width / 2);
    // Each cell's centre decides one bit, shifted in from the right, so 16 cells rebuild the
    // 16-bit counter.
    value = static_cast<std::uint16_t>((value << 1) | (luma[row * stride + x] >= 128 ? 1 : 0));
  }
  return value;
}

}  // namespace velto::test
