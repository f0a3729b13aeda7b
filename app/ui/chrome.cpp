// The window as a whole: the root with the title bar and the body, and the
// overlays above it in a fixed order: the consent dialog, the network
// notice, the error notice and the viewers popover.

#include <algorithm>

#include "app/ui/elements.hpp"
#include "app/ui/handlers.hpp"
#include "app/ui/kit/button.hpp"
#include "app/ui/kit/context.hpp"
#include "app/ui/style.hpp"

namespace velto::ui {

using kit::Frame;
using kit::Rect;
using kit::TextSize;
using kit::Vec2;

namespace {

using style::kSm;
using style::kXs;

// The privacy address is built from site_host(), so the shown text follows whatever host that
// returns.
std::string consent_text() {
  return fmt::format(
      "quem tiver o link vê sua tela e ouve o áudio do PC (exceto Discord se estiver mutado). privacidade: {}/privacy",
      site_host());
}

// A full-window layer holding one card; the body is measured first so that the card's height, and
// so its vertical centring, is known before anything is drawn.
void render_consent_dialog(Host& host, Frame& frame) {
  const Vec2 window = frame.size();
  const float card_w = window.x - 24;
  const float inner_w = card_w - 24;
  const std::string body = consent_text();
  // Measures the wrapped body height at the inner width without a position or colour; the card's
  // height depends on it.
  const float body_h = frame.wrapped_text({}, body, TextSize::ExtraSmall, {}, inner_w, {}, false);
  // Card height: 12 px padding, the heading line, an 8 px gap, the body, 8 px, the link row, 8 px,
  // the buttons and 12 px of bottom padding.
  const float card_h = 12 + kSm + 8 + body_h + 8 + kXs + 8 + kit::kButtonHeight + 12;
  // Floored so the card starts on a whole pixel; a window shorter than the card gives a negative
  // y.
  const Rect card{12, std::floor((window.y - card_h) / 2), card_w, card_h};

  frame.begin_layer("consent", {0, 0, window.x, window.y}, {.background = style::kWindowBackground});
  frame.box(card, style::kSurface, style::kBorder);
  float y = card.y + 12;
  const float x = card.x + 12;
  frame.text({x, y}, "transmitir", TextSize::Small, style::kPrimaryText);
  y += kSm + 8;
  frame.wrapped_text({x, y}, body, TextSize::ExtraSmall, style::kSecondaryText, inner_w);
  y += body_h + 8;
  if (link_text(frame, "privacy", {x, y}, "privacidade", style::kSecondaryText, style::kPrimaryText).clicked) {
    // Deferred with frame.later; the lambda captures the services value rather than the host.
    frame.later([services = host.services()] { open_privacy_page(services); });
  }
  // The rules link sits 8 px after the width of the privacy link's text, on the same row.
  const float rules_x = x + frame.text_width("privacidade", TextSize::ExtraSmall) + 8;
  if (link_text(frame, "rules", {rules_x, y}, "regras", style::kSecondaryText, style::kPrimaryText).clicked) {
    frame.later([services = host.services()] { open_rules_page(services); });
  }
  y += kXs + 8;
  // Two buttons of equal width with a 4 px gap between them; flooring keeps both widths whole.
  const float half = std::floor((inner_w - 4) / 2);
  if (kit::button(frame, "consent-cancel", {x, y, half, kit::kButtonHeight}, {.label = "cancelar"}).clicked) {
    frame.later(host.bind(on_consent_cancel));
  }
  // The confirm button takes custom colours built from the accent and its hovered and pressed
  // shades.
  const kit::ButtonSpec ok{.label = "transmitir",
                           .style = kit::ButtonStyle::Custom,
                           .colors = {style::kAccent, style::kWindowBackground, style::kAccent, style::kAccentHovered,
                                      style::kAccentPressed}};
  // Placed at x + inner_w - half so its right edge meets the inner edge whatever the flooring
  // lost.
  if (kit::button(frame, "consent-ok", {x + inner_w - half, y, half, kit::kButtonHeight}, ok).clicked) {
    frame.later(host.bind(on_consent_ok));
  }
  frame.end_layer();
}

// The frame both notices share: 16 px from the sides, 72 px from the bottom.
Rect notice_rect(Frame& frame, float content_h) {
  const Vec2 window = frame.size();
  const float h = 8 + content_h + 8;
  // For an 800 × 600 window and 40 px of content, h is 56 and the notice sits at (16, 472), 768 px
  // wide.
  return {16, window.y - 72 - h, window.x - 32, h};
}

void render_nat_notice(Host& host, Frame& frame) {
  const Vec2 window = frame.size();
  // The inner width is the notice width less 8 px of padding on each side; the heading also leaves
  // room for the dismiss button.
  const float inner_w = window.x - 32 - 16;
  const float text_w = inner_w - 8 - dismiss_width(frame);
  const std::string_view heading = "quem está fora da sua rede pode não entrar";
  const std::string_view detail =
      "sua conexão pode estar bloqueando o acesso direto. na mesma wifi ainda costuma funcionar.";
  // The heading takes at least one small line, so the dismiss button always fits beside it.
  const float heading_h = std::max(kSm, frame.wrapped_text({}, heading, TextSize::ExtraSmall, {}, text_w, {}, false));
  const float detail_h = frame.wrapped_text({}, detail, TextSize::ExtraSmall, {}, inner_w, {}, false);
  // Content: the heading, 4 px, the detail, 4 px and one link line.
  const Rect r = notice_rect(frame, heading_h + 4 + detail_h + 4 + kXs);

  frame.begin_layer("nat-notice", r, {.background = style::kSurface, .border = style::kWarning});
  float y = r.y + 8;
  const float x = r.x + 8;
  frame.wrapped_text({x, y}, heading, TextSize::ExtraSmall, style::kWarning, text_w);
  // The dismiss button sits at the right edge, level with the heading's first line.
  if (dismiss_button(frame, "nat-dismiss", {r.right() - 8 - dismiss_width(frame), y}).clicked) {
    frame.later(host.bind(on_nat_dismiss));
  }
  y += heading_h + 4;
  frame.wrapped_text({x, y}, detail, TextSize::ExtraSmall, style::kSecondaryText, inner_w);
  y += detail_h + 4;
  if (link_text(frame, "nat-help", {x, y}, "como resolver", style::kWarning, style::kWarningHovered).clicked) {
    frame.later([services = host.services()] { on_nat_help(services); });
  }
  frame.end_layer();
}

// Shared by the session error and the capture notice; `dismiss` chooses the handler bound to the
// close button.
void render_error_notice(Host& host, Frame& frame, const std::string& text, void (*dismiss)(Host&)) {
  const Vec2 window = frame.size();
  const float inner_w = window.x - 32 - 16;
  const float text_w = inner_w - 8 - dismiss_width(frame);
  const float text_h = std::max(kSm, frame.wrapped_text({}, text, TextSize::ExtraSmall, {}, text_w, {}, false));
  const Rect r = notice_rect(frame, text_h + 4 + kXs);

  frame.begin_layer("error-notice", r, {.background = style::kSurface, .border = style::kError});
  float y = r.y + 8;
  const float x = r.x + 8;
  frame.wrapped_text({x, y}, text, TextSize::ExtraSmall, style::kError, text_w, "error-text");
  if (dismiss_button(frame, "error-dismiss", {r.right() - 8 - dismiss_width(frame), y}).clicked) {
    frame.later(host.bind(dismiss));
  }
  y += text_h + 4;
  if (link_text(frame, "error-logs", {x, y}, "abrir logs", style::kSecondaryText, style::kPrimaryText).clicked) {
    frame.later(host.bind(on_open_logs));
  }
  frame.end_layer();
}

void render_viewers_popover(Host& host, Frame& frame) {
  // Only viewers whose connection is up, in the order they were announced.
  std::vector<const core::PeerInfo*> rows;
  for (const auto& row : host.viewer_rows) {
    if (host.connected_viewers.contains(row.id)) rows.push_back(&row);
  }
  // Each row is 4 px of padding, one extra-small line and 4 px of padding.
  constexpr float kRowH = 4 + kXs + 4;
  const float rede_w = frame.text_width("rede", TextSize::ExtraSmall);
  float content_w = 16 + frame.text_width("ninguém ainda", TextSize::ExtraSmall);
  std::vector<std::string> labels;
  for (const auto* row : rows) {
    labels.push_back(viewer_label(*row));
    // Row width: an 8 px inset, the label, 8 px, the 12 px kick icon and 8 px; an isolated viewer
    // adds the "rede" tag and another 8 px.
    float w = 8 + frame.text_width(labels.back(), TextSize::ExtraSmall) + 8 + 12 + 8;
    if (host.isolated_viewers.contains(row->id)) w += rede_w + 8;
    content_w = std::max(content_w, w);
  }
  // Clamped to 200–280 px; a longer name is clipped when it is drawn.
  const float width = std::clamp(content_w + 8, 200.0f, 280.0f);
  // n is at least 1, so the empty message gets a row and n - 1 cannot wrap; the height is the rows
  // plus 4 px between them and 4 px above and below.
  const std::size_t n = std::max<std::size_t>(rows.size(), 1);
  const float height = 4 + static_cast<float>(n) * kRowH + static_cast<float>(n - 1) * 4 + 4;
  const Rect r{8, 28, width, height};

  frame.begin_layer("viewers-pop", r, {.background = style::kSurface, .border = style::kBorder});
  const bool hovered = frame.hovering(r);
  if (hovered != host.popover_hovered) {
    frame.later(host.bind([hovered](Host& h) { on_viewers_popover_hover(h, hovered); }));
  }
  float y = r.y + 4;
  if (rows.empty()) {
    frame.text({r.x + 4 + 8, y + 4}, "ninguém ainda", TextSize::ExtraSmall, style::kDimText);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const core::PeerInfo& peer = *rows[i];
    const Rect row{r.x + 4, y, r.w - 8, kRowH};
    // An empty box that only gives the row the id "guest-<id>".
    frame.box(row, std::nullopt, std::nullopt, fmt::format("guest-{}", peer.id));
    const Rect kick{row.right() - 8 - 12, row.y + 4, 12, 12};
    // The name is clipped short of the kick icon, or short of the "rede" tag when the viewer is
    // isolated.
    float name_right = kick.x - 8;
    if (host.isolated_viewers.contains(peer.id)) {
      const float rede_x = name_right - rede_w;
      frame.text({rede_x, row.y + 4}, "rede", TextSize::ExtraSmall, style::kWarning);
      name_right = rede_x - 8;
    }
    frame.text({row.x + 8, row.y + 4}, labels[i], TextSize::ExtraSmall, style::kPrimaryText,
               {.id = fmt::format("guest-name-{}", peer.id), .clip_right = name_right});
    const std::string kick_id = fmt::format("kick-{}", peer.id);
    // Scoped by the viewer id, so every row's "kick" item is distinct.
    const kit::Interaction in = frame.item("kick", kick, {.scope = peer.id, .hand_cursor = true});
    const kit::Color color = in.hovered ? style::kPrimaryText : style::kSecondaryText;
    frame.record(kit::Element{
        .id = kick_id, .kind = kit::ElementKind::Control, .rect = kick, .color = color, .hovered = in.hovered});
    frame.icon("icons/kick.svg", kick, color);
    // The id is copied into the deferred handler, so it outlives this frame's rows.
    if (in.clicked) frame.later(host.bind([id = peer.id](Host& h) { on_kick_viewer(h, id); }));
    y += kRowH + 4;
  }
  frame.end_layer();
}

}  // namespace

// Field labels use the same extra-small secondary text as the links' resting colour.
void field_label(Frame& frame, Vec2 pos, std::string_view text) {
  frame.text(pos, text, TextSize::ExtraSmall, style::kSecondaryText);
}

kit::Interaction link_text(Frame& frame, std::string_view id, Vec2 pos, std::string_view text, kit::Color color,
                           kit::Color hovered) {
  // The hit area is the text's width by one extra-small line height.
  const Rect r{pos.x, pos.y, frame.text_width(text, TextSize::ExtraSmall), kXs};
  const kit::Interaction in = frame.item(id, r, {.hand_cursor = true});
  frame.text(pos, text, TextSize::ExtraSmall, in.hovered ? hovered : color, {.id = id, .underline = true});
  return in;
}

// 4 px of padding on either side of the "×" glyph.
float dismiss_width(Frame& frame) { return 4 + frame.text_width("×", TextSize::Small) + 4; }

kit::Interaction dismiss_button(Frame& frame, std::string_view id, Vec2 pos) {
  const Rect r{pos.x, pos.y, dismiss_width(frame), kSm};
  const kit::Interaction in = frame.item(id, r, {.hand_cursor = true});
  frame.text({pos.x + 4, pos.y}, "×", TextSize::Small, in.hovered ? style::kPrimaryText : style::kSecondaryText,
             {.id = id});
  return in;
}

void Host::render(Frame& frame) {
  // While a session runs the link field shows the session's link, whatever
  // was typed there.
  if (session_active() && link_input.text() != link) link_input.set_value(link);

  const Vec2 window = frame.size();
  // The host layer comes first; every overlay below is a later layer.
  frame.begin_layer("host", {0, 0, window.x, window.y}, {.background = style::kWindowBackground});
  render_title_bar(*this, frame);
  // The body starts below the title bar and keeps the same padding on all four sides.
  const float top = style::kTitleBarHeight + style::kBodyPadding;
  const Rect body{style::kBodyPadding, top, window.x - 2 * style::kBodyPadding, window.y - top - style::kBodyPadding};
  if (settings_open) {
    render_settings_panel(*this, frame, body);
  } else {
    render_main_panel(*this, frame, body);
  }
  frame.end_layer();

  if (consent_shown) render_consent_dialog(*this, frame);
  // While the share goes on the error notice tells of a shared window that
  // gives no picture; the network notice waits behind it, so that the
  // screen picker above them stays free.
  const bool capture_notice_due = capture_notice && session_active() && !settings_open;
  if (nat_problem && !nat_dismissed && session_active() && !settings_open && !capture_notice_due) {
    render_nat_notice(*this, frame);
  }
  // The session error shows only when no session runs and settings are closed.
  if (error_text && !session_active() && !settings_open) {
    render_error_notice(*this, frame, *error_text, on_error_dismiss);
  }
  // The capture notice reuses the error notice's place; neither the network notice nor the session
  // error can show together with it.
  if (capture_notice_due) render_error_notice(*this, frame, *capture_notice, on_capture_notice_dismiss);
  // The popover needs the live state plus hover on either the counter or the popover itself.
  if (live && (viewers_hovered || popover_hovered)) render_viewers_popover(*this, frame);
}

// One frame: render, collect the deferred actions and run them after the frame ends, so handlers
// never change the host mid-render; returns how many actions ran.
std::size_t draw_frame(Host& host, kit::Context& context, Vec2 size, float dt, kit::Recorder* recorder) {
  auto frame = context.begin_frame(size, dt, recorder);
  host.render(*frame);
  auto actions = context.end_frame(std::move(frame));
  // The view is held while they run: a handler may be the last to see it.
  const auto keep = host.shared_from_this();
  for (auto& action : actions) action();
  return actions.size();
}

}  // namespace velto::ui
