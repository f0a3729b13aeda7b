/*
 * Draws the kit's button. The style gives its base colours, and the frame's interaction then picks
 * the fill: pressed, hovered or plain. A disabled button has its opacity halved. The box is drawn
 * and recorded as a Control element. The icon and label are then centred as one group.
 */
#include "app/ui/kit/button.hpp"

#include <cmath>

#include "app/ui/kit/theme.hpp"

namespace velto::ui::kit {

ButtonColors button_colors(const ButtonSpec& spec) {
  const Theme& t = theme();
  switch (spec.style) {
    case ButtonStyle::Default:
      return {t.color(ThemeColor::SecondaryBackground), t.color(ThemeColor::SecondaryForeground),
              t.color(ThemeColor::Border), t.color(ThemeColor::SecondaryHoverBackground),
              t.color(ThemeColor::SecondaryActiveBackground)};
    case ButtonStyle::Outline:
      return {t.color(ThemeColor::Background), t.color(ThemeColor::Foreground), t.color(ThemeColor::Border),
              t.color(ThemeColor::AccentBackground), t.color(ThemeColor::SecondaryActiveBackground)};
    case ButtonStyle::Custom: return spec.colors;
  }
  // Reached only with a value outside the enum; the caller's colours are used then.
  return spec.colors;
}

Interaction button(Frame& frame, std::string_view id, Rect rect, const ButtonSpec& spec) {
  // A disabled button gets no hand cursor, and Frame::item clears its interaction, so it never
  // shows hover or press.
  const Interaction in = frame.item(id, rect, {.disabled = spec.disabled, .hand_cursor = !spec.disabled});
  ButtonColors c = button_colors(spec);
  Color fill = c.fill;
  // Press is checked before hover, so a held button keeps the pressed fill.
  if (in.held) {
    fill = c.pressed_fill;
  } else if (in.hovered) {
    fill = c.hovered_fill;
  }
  Color text = c.text;
  Color border = c.border;
  if (spec.disabled) {
    // Fill and border keep their own alpha, halved. A border at alpha 255 gives 0.5, stored as
    // 128, while a transparent fill stays at 0. Text is set to 0.5 outright.
    fill = fill.with_opacity(0.5f * fill.a / 255.0f);
    text = text.with_opacity(0.5f);
    border = border.with_opacity(0.5f * border.a / 255.0f);
  }
  frame.box(rect, fill, border);
  frame.record(Element{.id = std::string(id),
                       .kind = ElementKind::Control,
                       .rect = rect,
                       .text = std::string(spec.label),
                       .color = text,
                       .fill = fill,
                       .border = border,
                       .disabled = spec.disabled,
                       .hovered = in.hovered});

  constexpr float kGap = 6;
  const float label_w = frame.text_width(spec.label, TextSize::Small);
  const float icon_w = spec.icon.empty() ? 0 : spec.icon_size;
  const float gap = (!spec.icon.empty() && !spec.label.empty()) ? kGap : 0;
  // The icon, gap and label are centred as one group. With x 0, w 100, a 16 px icon, a 6 px gap
  // and a 40 px label, the group is 62 px wide. x = floor(38 / 2) = 19, the icon sits at 19 and
  // the label at 41.
  float x = std::floor(rect.x + (rect.w - (icon_w + gap + label_w)) / 2);
  if (!spec.icon.empty()) {
    frame.icon(spec.icon, {x, std::floor(rect.y + (rect.h - spec.icon_size) / 2), spec.icon_size, spec.icon_size},
               text);
    x += icon_w + gap;
  }
  if (!spec.label.empty()) {
    // Clipping one pixel short of the right edge keeps a long label off the right border.
    frame.text({x, rect.y + (rect.h - text_px(TextSize::Small)) / 2}, spec.label, TextSize::Small, text,
               {.clip_right = rect.right() - 1});
  }
  return in;
}

}  // namespace velto::ui::kit
