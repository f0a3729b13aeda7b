#pragma once
// Colours and rectangles of the window, in logical pixels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace velto::ui::kit {

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  // 0xRRGGBB, fully opaque.
  static constexpr Color hex(std::uint32_t rgb) {
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
            255};
  }
  // The same colour at `opacity` (0 to 1).
  constexpr Color with_opacity(float opacity) const {
    const float v = std::clamp(opacity, 0.0f, 1.0f) * 255.0f + 0.5f;
    return {r, g, b, static_cast<std::uint8_t>(v)};
  }
  static constexpr Color transparent() { return {0, 0, 0, 0}; }

  // "#rrggbb", with "aa" appended when not opaque.
  std::string css() const {
    if (a == 255) return fmt::format("#{:02x}{:02x}{:02x}", r, g, b);
    return fmt::format("#{:02x}{:02x}{:02x}{:02x}", r, g, b, a);
  }

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

struct Vec2 {
  float x = 0;
  float y = 0;
  friend constexpr bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;

  constexpr float right() const { return x + w; }
  constexpr float bottom() const { return y + h; }
  constexpr Vec2 center() const { return {x + w / 2, y + h / 2}; }
  constexpr bool contains(Vec2 p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
  // The rectangle moved in by `d` on every side.
  constexpr Rect inset(float d) const { return {x + d, y + d, w - 2 * d, h - 2 * d}; }
  constexpr Rect inset(float dx, float dy) const { return {x + dx, y + dy, w - 2 * dx, h - 2 * dy}; }

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace velto::ui::kit
