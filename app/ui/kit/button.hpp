#pragma once
// The kit's button: an optional icon and label centred on a 1 px bordered
// fill, in the default look, an outline look or colours of the caller's.

#include <string_view>

#include "app/ui/kit/frame.hpp"

namespace velto::ui::kit {

struct ButtonColors {
  Color fill;
  Color text;
  Color border;
  Color hovered_fill;
  Color pressed_fill;
};

enum class ButtonStyle { Default, Outline, Custom };

struct ButtonSpec {
  std::string_view label{};
  std::string_view icon{};  // an asset path; empty for none
  float icon_size = 16;
  ButtonStyle style = ButtonStyle::Default;
  ButtonColors colors{};  // with ButtonStyle::Custom
  bool disabled = false;
};

// The kit's buttons are this tall unless the caller sizes them otherwise.
inline constexpr float kButtonHeight = 32;

// Draws the button at `rect`; a click counts only when it is enabled.
Interaction button(Frame& frame, std::string_view id, Rect rect, const ButtonSpec& spec);

// The colours a style gives, before hover and press.
ButtonColors button_colors(const ButtonSpec& spec);

}  // namespace velto::ui::kit
