#pragma once
// A synthetic moving picture for encoder and browser tests. Every frame
// differs from the one before, so a frozen picture at the far end shows:
//
//   - counter band: the top `band_height` rows hold 16 cells of `cell_width`
//     pixels from the left edge; cell i is white (Y 235) when bit 15 - i of
//     the frame index mod 65536 is set and black (Y 16) otherwise; chroma is
//     neutral (128). The rest of the band's row is black.
//   - below the band: a vertical luma ramp (Y 40 at the band to 140 above
//     the noise, neutral chroma), and from row `noise_top` to the bottom luma
//     noise that is new every frame, so the encoders have real work and
//     reach their target rates (frames large enough to be split into many
//     packets).
//   - over both: a magenta-ish bar (Y 180, U 200, V 200) `bar_width` wide
//     that moves `bar_step` pixels right each frame and wraps.
//
// Sizes: cell_width = max(2, width / 16 rounded down to even); band_height =
// min(cell_width, height / 4) rounded down to even (at least 2); bar_width =
// max(2, width / 16 rounded down to even); bar_step = max(2, width / 80
// rounded down to even); noise_top = height - height / 4 rounded down to
// even (not above the band). All even, so the chroma planes line up.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velto::test {

// A tightly packed I420 picture: Y (width × height), then U and V (each width/2 × height/2).
struct I420Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> data;

  I420Picture() = default;
  // Width and height must be positive and even (throws std::invalid_argument otherwise).
  I420Picture(int width, int height);

  std::uint8_t* y() { return data.data(); }
  std::uint8_t* u() { return data.data() + static_cast<std::size_t>(width) * height; }
  std::uint8_t* v() { return u() + static_cast<std::size_t>(width / 2) * (height / 2); }
  const std::uint8_t* y() const { return data.data(); }
  int y_stride() const { return width; }
  int uv_stride() const { return width / 2; }
};

struct MovingPictureLayout {
  int cell_width = 0;
  int band_height = 0;
  int bar_width = 0;
  int bar_step = 0;
  int noise_top = 0;
};
MovingPictureLayout moving_picture_layout(int width, int height);

// Draws frame `index` of the moving picture over all of `picture`.
void draw_moving_picture(I420Picture& picture, std::uint64_t index);

// The frame index mod 65536 read back from the counter band of a luma plane
// (`stride` bytes a row), sampling the middle of each cell with a threshold
// of 128; nothing when the plane is too small for the band. Decoded pictures
// read back as long as coding noise stays under ±100 at the cell centres.
std::optional<std::uint16_t> read_frame_counter(std::span<const std::uint8_t> luma, int width, int height, int stride);

}  // namespace velto::test
