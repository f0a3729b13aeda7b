#pragma once
// The synthetic picture source "testsrc": a moving I420 test picture.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::media {

// Draws test picture `frame` into `buffer` and returns the bytes a picture
// needs (w·h + 2·(w/2)·(h/2)); a shorter buffer is left as it is. With
// g = 4·frame mod w: Y = 16 + 12·⌊8y/h⌋ + ((x + g) mod 256)/2, eight bands
// of a ramp that moves 4 pixels a frame; U = 64 + ((j + g/2) mod 128);
// V = 64 + ((frame + i) mod 128) along chroma row i. An empty picture
// draws nothing.
std::size_t fill_test_pattern_i420(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                                   std::uint64_t frame);

}  // namespace velto::media
