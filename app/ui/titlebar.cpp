// The window's own title bar: it drags the window, shows the viewer count
// (or "INICIANDO"), the program's name and version or the update offer, and
// the minimise and close buttons.

#include "app/ui/elements.hpp"
#include "app/ui/handlers.hpp"
#include "app/ui/style.hpp"

namespace velto::ui {

using kit::Frame;
using kit::Rect;
using kit::TextSize;

namespace {

using style::kSm;
using style::kXs;

// Top of an item of height h centred in the bar, floored to a whole pixel: a 16-high icon in the
// 34-high bar at y 0 sits at 9.
float centred(const Rect& bar, float h) { return bar.y + std::floor((bar.h - h) / 2); }

}  // namespace

void render_title_bar(Host& host, Frame& frame) {
  const Rect bar{0, 0, frame.size().x, style::kTitleBarHeight};
  frame.box(bar, style::kWindowBackground, std::nullopt, "titlebar");

  // Left: the viewers counter while live, "INICIANDO" while starting.
  if (host.live) {
    const std::string count = fmt::format("{}", host.viewer_count);
    // Padding 4, icon 16, gap 4, the count's width, then padding 4; the counter box starts 12 in
    // from the left.
    const float w = 4 + 16 + 4 + frame.text_width(count, TextSize::ExtraSmall) + 4;
    const Rect counter{12, 0, w, bar.h};
    // Red while no viewer is isolated, orange as soon as any is.
    const kit::Color color = host.isolated_viewers.empty() ? style::kError : style::kWarning;
    frame.box(counter, std::nullopt, std::nullopt, "viewers");
    frame.icon("icons/viewers.svg", {counter.x + 4, centred(bar, 16), 16, 16}, color);
    frame.text({counter.x + 4 + 16 + 4, centred(bar, kXs)}, count, TextSize::ExtraSmall, color,
               {.id = "viewers-count"});
    const bool hovered = frame.hovering(counter);
    // The hover change is posted only when it differs from the host's flag, so the handler does
    // not run every frame.
    if (hovered != host.viewers_hovered) {
      frame.later(host.bind([hovered](Host& h) { on_viewers_hover(h, hovered); }));
    }
  } else if (host.starting || host.share_wanted) {
    frame.text({12, centred(bar, kXs)}, "INICIANDO", TextSize::ExtraSmall, style::kDimText);
  }

  // Right: minimise and close, 40 px each.
  const Rect min{bar.right() - 80, 0, 40, bar.h};
  const Rect close{bar.right() - 40, 0, 40, bar.h};
  const kit::Interaction min_in = frame.item("min", min);
  const kit::Color min_color = min_in.hovered ? style::kPrimaryText : style::kSecondaryText;
  // The hover fill is drawn before the dash so the dash lands on top.
  if (min_in.hovered) frame.box(min, style::kSurface);
  frame.record(kit::Element{.id = "min",
                            .kind = kit::ElementKind::Control,
                            .rect = min,
                            .text = "–",
                            .color = min_color,
                            .fill = min_in.hovered ? std::optional(style::kSurface) : std::nullopt,
                            .hovered = min_in.hovered});
  const float dash_w = frame.text_width("–", TextSize::Small);
  frame.text({min.x + std::floor((min.w - dash_w) / 2), centred(bar, kSm)}, "–", TextSize::Small, min_color);
  if (min_in.clicked) frame.later(host.bind(on_minimize_click));

  const kit::Interaction close_in = frame.item("close", close);
  // The close button's hover reaches the host only through the posted handler, so the red fill
  // changes once that handler has set close_hovered.
  if (close_in.hovered != host.close_hovered) {
    frame.later(host.bind([hovered = close_in.hovered](Host& h) { on_close_hover(h, hovered); }));
  }
  // The red follows the view's hover flag, not the kit's hover state.
  const kit::Color close_color = host.close_hovered ? style::kWhite : style::kSecondaryText;
  if (host.close_hovered) frame.box(close, style::kCloseHovered);
  // The recorded element takes its colour and fill from the host's flag but reports the kit's own
  // hover state.
  frame.record(kit::Element{.id = "close",
                            .kind = kit::ElementKind::Control,
                            .rect = close,
                            .text = "×",
                            .color = close_color,
                            .fill = host.close_hovered ? std::optional(style::kCloseHovered) : std::nullopt,
                            .hovered = close_in.hovered});
  const float x_w = frame.text_width("×", TextSize::Small);
  frame.text({close.x + std::floor((close.w - x_w) / 2), centred(bar, kSm)}, "×", TextSize::Small, close_color);
  if (close_in.clicked) frame.later(host.bind(on_close_click));

  // Centre: the update offer, or the icon, name and version.
  if (host.update_ready) {
    const float w = frame.text_width("Atualizar", TextSize::ExtraSmall);
    const kit::Interaction in = link_text(frame, "update", {std::floor((bar.w - w) / 2), centred(bar, kXs)},
                                          "Atualizar", style::kWarning, style::kWarningHovered);
    if (in.clicked) frame.later(host.bind(on_apply_update));
  } else {
    const std::string_view version = VELTO_VERSION;
    const float name_w = frame.text_width("Velto", TextSize::Small);
    const float version_w = frame.text_width(version, TextSize::ExtraSmall);
    // Centres the whole group at once (icon 16, gap 4, name, gap 4, version), then advances x
    // piece by piece.
    float x = std::floor((bar.w - (16 + 4 + name_w + 4 + version_w)) / 2);
    frame.icon("icons/velto.svg", {x, centred(bar, 16), 16, 16}, style::kSecondaryText);
    x += 16 + 4;
    frame.text({x, centred(bar, kSm)}, "Velto", TextSize::Small, style::kSecondaryText);
    x += name_w + 4;
    frame.text({x, centred(bar, kXs)}, version, TextSize::ExtraSmall, style::kDimText);
  }

  // A left press on the bar that no control took moves the window.
  if (frame.mouse_clicked() && frame.hovering(bar) && !frame.any_item_hovered()) {
    frame.later(host.bind(on_titlebar_mouse_down));
  }
}

}  // namespace velto::ui
