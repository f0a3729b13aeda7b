#pragma once
// The program's own icons: pixel drawings kept as rectangles of a grid. The
// same rectangles become the SVG files the asset source serves and the
// shapes the window draws, so the two never disagree.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velto::app::icons {

// One filled rectangle of the drawing, in grid cells.
struct Cell {
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  std::uint8_t w = 0;
  std::uint8_t h = 0;
};

struct Icon {
  std::string_view path;  // "icons/kick.svg"
  std::uint8_t grid = 0;  // cells per side
  std::span<const Cell> cells;
  std::span<const std::uint8_t> file;  // the bytes the asset source serves
};

// The icon stored under exactly this path, or none.
const Icon* find(std::string_view path);

// Every stored icon, the aliases ("icons/settings.svg", "icons/close.svg")
// included.
std::span<const Icon> all();

// The logo as a 16 × 16 RGBA PNG image.
std::span<const std::uint8_t> logo_png();

}  // namespace velto::app::icons
