/*
 * Draws the dropdown field that shows the current choice, and builds the menus it opens: capture
 * targets grouped as monitors then windows, encoder labels each with a codec name, and plain
 * option lists. Every entry's action is wrapped by on_host, so a menu holds only a weak pointer to
 * the Host and an entry chosen after the Host is gone does nothing. Choosing a target calls
 * on_target_chosen with the target and label. Choosing from the other menus calls on_codec_chosen
 * with the SelectField and the text, both captured when the menu was built.
 */
#include "app/ui/picker.hpp"

#include "app/ui/style.hpp"

namespace velto::ui::picker {

using kit::Rect;
using kit::TextSize;

namespace {

// The returned action locks the weak pointer each time it runs and skips `f` when the Host no
// longer exists, so a menu never keeps the Host alive.
template <typename F>
std::function<void()> on_host(std::weak_ptr<Host> host, F f) {
  return [host = std::move(host), f = std::move(f)] {
    if (auto h = host.lock()) f(*h);
  };
}

}  // namespace

void FieldTrigger::render(kit::Frame& frame) const {
  frame.box(rect, style::kFieldBackground, style::kBorder);
  frame.record(kit::Element{.id = id,
                            .kind = kit::ElementKind::Control,
                            .rect = rect,
                            .text = value,
                            .color = style::kPrimaryText,
                            .fill = style::kFieldBackground,
                            .border = style::kBorder});
  // The chevron is 16 px wide, with an 8 px margin from the right edge: for x = 0 and w = 200,
  // chevron_x = 176.
  const float chevron_x = rect.right() - 8 - 16;
  const float top = rect.y + (rect.h - kit::text_px(TextSize::Small)) / 2;
  float right = chevron_x;
  if (detail) {
    // The detail follows the value on its baseline; the value gives way.
    const float detail_w = frame.text_width(*detail, TextSize::ExtraSmall);
    const float value_w = frame.text_width(value, TextSize::Small);
    // The value ends at its natural width or earlier, so the detail and an 8 px gap still fit
    // before the chevron. With x = 0, chevron_x = 176, a 40 px detail and a 150 px value, this
    // gives min(158, 128) = 128: the detail starts at 136 and the value is clipped at 128.
    const float value_right = std::min(rect.x + 8 + value_w, chevron_x - 8 - detail_w);
    const float baseline = top + frame.ascent(TextSize::Small);
    // The detail's top is the shared baseline minus its own ascent, so both text sizes sit on one
    // baseline.
    frame.text({value_right + 8, baseline - frame.ascent(TextSize::ExtraSmall)}, *detail, TextSize::ExtraSmall,
               style::kDimText, {.clip_right = chevron_x});
    // The value's clip edge never falls left of its own start plus 8, even when the detail leaves
    // no room.
    right = std::max(rect.x + 8, value_right);
  }
  frame.text({rect.x + 8, top}, value, TextSize::Small, style::kPrimaryText, {.clip_right = right});
  frame.icon("icons/chevron.svg", {chevron_x, rect.y + (rect.h - 16) / 2, 16, 16}, style::kSecondaryText, open);
}

void render_target_item(kit::Frame& frame, Rect rect, const std::string& label) {
  frame.text({rect.x, rect.y + (rect.h - kit::text_px(TextSize::Small)) / 2}, label, TextSize::Small,
             style::kPrimaryText, {.clip_right = rect.right()});
}

void add_target_item(kit::Menu& menu, const media::CaptureTargetInfo& entry, std::weak_ptr<Host> host) {
  menu.element(
      entry.label, [label = entry.label](kit::Frame& frame, Rect rect) { render_target_item(frame, rect, label); },
      on_host(std::move(host),
              [target = entry.target, label = entry.label](Host& h) { on_target_chosen(h, target, label); }));
}

// Every screen menu is 358 px wide. If the Host is gone or no target lister is set, the menu comes
// back with only its size settings and no entries.
kit::Menu build_screen_menu(kit::Menu menu, std::weak_ptr<Host> host) {
  menu.min_width(358).max_width(358).max_height(148).scrollable(true);
  auto h = host.lock();
  if (!h || !h->services().list_capture_targets) return menu;
  const std::vector<media::CaptureTargetInfo> targets = h->services().list_capture_targets();
  // The strong reference is dropped once the list is taken. The entries capture only the weak
  // pointer.
  h.reset();
  std::vector<media::CaptureTargetInfo> monitors;
  std::vector<media::CaptureTargetInfo> windows;
  // A target with a monitor goes under monitors. Every other target counts as a window.
  for (const auto& t : targets) (t.target.monitor() != nullptr ? monitors : windows).push_back(t);
  if (!monitors.empty()) {
    menu.label("monitores");
    for (const auto& m : monitors) add_target_item(menu, m, host);
  }
  if (!windows.empty()) {
    // A separator goes in only when the monitor group put something above it and that last entry
    // is not already a separator.
    if (!menu.empty() && !menu.last_is_separator()) menu.separator();
    menu.label("janelas");
    for (const auto& w : windows) add_target_item(menu, w, host);
  }
  return menu;
}

void render_codec_item(kit::Frame& frame, Rect rect, const std::string& label, std::string_view codec) {
  const float top = rect.y + (rect.h - kit::text_px(TextSize::Small)) / 2;
  frame.text({rect.x, top}, label, TextSize::Small, style::kPrimaryText);
  const float baseline = top + frame.ascent(TextSize::Small);
  // The codec name follows the label after an 8 px gap, in the smaller size, aligned to the
  // label's baseline.
  frame.text({rect.x + frame.text_width(label, TextSize::Small) + 8, baseline - frame.ascent(TextSize::ExtraSmall)},
             codec, TextSize::ExtraSmall, style::kDimText);
}

kit::Menu build_codec_menu(kit::Menu menu, const std::vector<std::string>& labels, SelectField select,
                           std::weak_ptr<Host> host) {
  menu.max_height(160).scrollable(true);
  for (const auto& label : labels) {
    // This is "av1" for "CPU" and "GPU+", and "h264" for every other label.
    const std::string_view codec = encoder_codec_name(label);
    menu.element(
        label, [label, codec](kit::Frame& frame, Rect rect) { render_codec_item(frame, rect, label, codec); },
        on_host(host, [select, label](Host& h) { on_codec_chosen(h, select, label); }));
  }
  return menu;
}

kit::Menu build_select_menu(kit::Menu menu, const std::vector<std::string>& options, SelectField select,
                            std::weak_ptr<Host> host) {
  menu.max_height(148).scrollable(true);
  for (const auto& text : options) {
    // Each entry is plain text. Choosing it passes the captured SelectField and the text to
    // on_codec_chosen.
    menu.item(text, on_host(host, [select, text](Host& h) { on_codec_chosen(h, select, text); }));
  }
  return menu;
}

}  // namespace velto::ui::picker
