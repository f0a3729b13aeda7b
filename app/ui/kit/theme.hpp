#pragma once
// The component kit's theme: colours by key, two corner radii and two font
// families. One process-wide theme, which the kit's controls read as they
// draw; the program switches it to dark mode and overrides what it fixes.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/kit/color.hpp"

namespace velto::ui::kit {

enum class ThemeColor : std::size_t {
  Background,
  Foreground,
  Border,
  InputBorder,
  AccentBackground,
  AccentForeground,
  GroupBoxBackground,
  GroupBoxForeground,
  MutedBackground,
  MutedForeground,
  PopoverBackground,
  PopoverForeground,
  TitleBarBackground,
  TitleBarBorder,
  PrimaryBackground,
  PrimaryForeground,
  SecondaryBackground,
  SecondaryActiveBackground,
  SecondaryForeground,
  SecondaryHoverBackground,
  DangerBackground,
  DangerActiveBackground,
  DangerForeground,
  DangerHoverBackground,
  SliderBackground,
  SliderThumbBackground,
  SwitchBackground,
  SwitchThumbBackground,
};
inline constexpr std::size_t kThemeColorCount = 28;

// The colour a theme key names ("primary.background").
std::optional<ThemeColor> theme_color_by_key(std::string_view key);

enum class ThemeMode { Light, Dark };

class Theme {
 public:
  // The kit's built-in theme of that mode.
  static Theme builtin(ThemeMode mode);

  Color color(ThemeColor c) const { return colors_[static_cast<std::size_t>(c)]; }
  void set_color(ThemeColor c, Color value) { colors_[static_cast<std::size_t>(c)] = value; }
  // Sets the colour named `key`; false for a key the theme does not have.
  bool set_color(std::string_view key, Color value);

  ThemeMode mode = ThemeMode::Dark;
  float radius = 6;     // "radius"
  float radius_lg = 8;  // "radius.lg"
  std::string font_family = "sans-serif";
  std::string mono_font_family = "monospace";

 private:
  std::array<Color, kThemeColorCount> colors_{};
};

// The process-wide theme (the built-in dark one until changed). UI thread only.
Theme& theme();
// Replaces the process-wide theme with the built-in theme of `mode`.
void set_theme_mode(ThemeMode mode);

}  // namespace velto::ui::kit
