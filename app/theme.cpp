/*
 * Writes the overrides into the theme it is given, with one set_color call for each table entry in
 * table order.
 */
#include "app/theme.hpp"

#include "app/fonts.hpp"

namespace velto::app {

void apply_theme_overrides(ui::kit::Theme& theme) {
  theme.radius = 0;
  theme.radius_lg = 0;
  theme.font_family = kFontFamily;
  theme.mono_font_family = kFontFamily;
  for (const auto& [key, rgb] : kThemeColors) theme.set_color(key, ui::kit::Color::hex(rgb));
}

}  // namespace velto::app
