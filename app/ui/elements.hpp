#pragma once
// Small pieces the window's parts share: field captions, links, the "×" of
// the notices, and the render functions of each part.

#include <string_view>

#include "app/ui/kit/frame.hpp"
#include "app/ui/mod.hpp"

namespace velto::ui {

// A field's caption: extra-small text in the secondary colour.
void field_label(kit::Frame& frame, kit::Vec2 pos, std::string_view text);

// Underlined extra-small text that takes clicks, in `color` (`hovered`
// while the pointer is on it). Its rectangle is the text's.
kit::Interaction link_text(kit::Frame& frame, std::string_view id, kit::Vec2 pos, std::string_view text,
                           kit::Color color, kit::Color hovered);

// The width "×" takes with its padding.
float dismiss_width(kit::Frame& frame);
kit::Interaction dismiss_button(kit::Frame& frame, std::string_view id, kit::Vec2 pos);

// The parts of the window; each draws into the current layer.
void render_title_bar(Host& host, kit::Frame& frame);
void render_main_panel(Host& host, kit::Frame& frame, kit::Rect body);
void render_settings_panel(Host& host, kit::Frame& frame, kit::Rect body);

}  // namespace velto::ui
