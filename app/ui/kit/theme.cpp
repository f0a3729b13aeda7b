/*
 * Holds the kit's colour keys and its two built-in palettes, both indexed by ThemeColor, and the
 * single process-wide Theme built from them. theme_color_by_key finds a key's ThemeColor by its
 * position in kKeys, and Theme::set_color(key) relies on it for overrides. Theme::builtin fills a
 * Theme from one palette. theme() creates the dark theme on first call, and set_theme_mode
 * replaces it wholesale.
 */
#include "app/ui/kit/theme.hpp"

namespace velto::ui::kit {
namespace {

// Position i holds the key of ThemeColor i, so the entries must keep the enum's order and count; a
// moved entry would make its key set a different colour.
constexpr std::array<std::string_view, kThemeColorCount> kKeys = {
    "background",
    "foreground",
    "border",
    "input.border",
    "accent.background",
    "accent.foreground",
    "group_box.background",
    "group_box.foreground",
    "muted.background",
    "muted.foreground",
    "popover.background",
    "popover.foreground",
    "title_bar.background",
    "title_bar.border",
    "primary.background",
    "primary.foreground",
    "secondary.background",
    "secondary.active.background",
    "secondary.foreground",
    "secondary.hover.background",
    "danger.background",
    "danger.active.background",
    "danger.foreground",
    "danger.hover.background",
    "slider.background",
    "slider.thumb.background",
    "switch.background",
    "switch.thumb.background",
};

// The built-in palettes, in the order of ThemeColor.
constexpr std::array<std::uint32_t, kThemeColorCount> kDark = {
    0x0a0a0a, 0xfafafa, 0x27272a, 0x27272a, 0x27272a, 0xfafafa, 0x18181b, 0xfafafa, 0x27272a, 0xa1a1aa,
    0x09090b, 0xfafafa, 0x09090b, 0x27272a, 0xfafafa, 0x18181b, 0x27272a, 0x3f3f46, 0xfafafa, 0x303036,
    0x7f1d1d, 0x991b1b, 0xfafafa, 0x8b1f1f, 0xfafafa, 0x18181b, 0x27272a, 0xfafafa,
};
constexpr std::array<std::uint32_t, kThemeColorCount> kLight = {
    0xffffff, 0x09090b, 0xe4e4e7, 0xe4e4e7, 0xf4f4f5, 0x18181b, 0xfafafa, 0x09090b, 0xf4f4f5, 0x71717a,
    0xffffff, 0x09090b, 0xffffff, 0xe4e4e7, 0x18181b, 0xfafafa, 0xf4f4f5, 0xe4e4e7, 0x18181b, 0xececee,
    0xef4444, 0xdc2626, 0xfafafa, 0xe33d3d, 0x18181b, 0xffffff, 0xe4e4e7, 0xffffff,
};

}  // namespace

std::optional<ThemeColor> theme_color_by_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // The cast is valid because i stays below kThemeColorCount; for example "border" sits at index
    // 2 and yields ThemeColor::Border.
    if (kKeys[i] == key) return static_cast<ThemeColor>(i);
  }
  return std::nullopt;
}

Theme Theme::builtin(ThemeMode mode) {
  Theme t;
  t.mode = mode;
  // Any mode other than Dark takes the light palette.
  const auto& palette = mode == ThemeMode::Dark ? kDark : kLight;
  for (std::size_t i = 0; i < kThemeColorCount; ++i) t.colors_[i] = Color::hex(palette[i]);
  return t;
}

bool Theme::set_color(std::string_view key, Color value) {
  const auto c = theme_color_by_key(key);
  if (!c) return false;
  set_color(*c, value);
  return true;
}

Theme& theme() {
  // A function-local static, built on the first call, so its start does not depend on the
  // initialisation order of other statics.
  static Theme t = Theme::builtin(ThemeMode::Dark);
  return t;
}

// Assigning a fresh builtin drops every colour override and any radius or font change made on the
// old theme.
void set_theme_mode(ThemeMode mode) { theme() = Theme::builtin(mode); }

}  // namespace velto::ui::kit
