#pragma once
// The program's look on top of the kit's dark theme: square corners, the
// embedded font for all text and the program's palette.

#include <array>
#include <string_view>
#include <utility>

#include "app/ui/kit/theme.hpp"

namespace velto::app {

// The colours the program sets, by the kit's theme keys.
inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 28> kThemeColors = {{
    {"background", 0x161616},
    {"foreground", 0xe4e4e4},
    {"border", 0x3c3c3c},
    {"input.border", 0x3c3c3c},
    {"accent.background", 0x2b2b2b},
    {"accent.foreground", 0xe4e4e4},
    {"group_box.background", 0x1e1e1e},
    {"group_box.foreground", 0xe4e4e4},
    {"muted.background", 0x2b2b2b},
    {"muted.foreground", 0x8a8a8a},
    {"popover.background", 0x1e1e1e},
    {"popover.foreground", 0xe4e4e4},
    {"title_bar.background", 0x161616},
    {"title_bar.border", 0x161616},
    {"primary.background", 0xe4e4e4},
    {"primary.foreground", 0x161616},
    {"secondary.background", 0x2b2b2b},
    {"secondary.active.background", 0x3a3a3a},
    {"secondary.foreground", 0xe4e4e4},
    {"secondary.hover.background", 0x333333},
    {"danger.background", 0xe02020},
    {"danger.active.background", 0xa01818},
    {"danger.foreground", 0xffffff},
    {"danger.hover.background", 0xc41c1c},
    {"slider.background", 0x6ea0f0},
    {"slider.thumb.background", 0xe4e4e4},
    {"switch.background", 0x3c3c3c},
    {"switch.thumb.background", 0x161616},
}};

// Overrides the kit's process-wide theme: both radii 0, both font families
// "Departure Mono" and the colours above. Every other value stays.
void apply_theme_overrides(ui::kit::Theme& theme);

}  // namespace velto::app
