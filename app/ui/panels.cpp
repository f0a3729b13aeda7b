// The body of the window: the main panel (link, password, screen, summary,
// share button) and the settings panel (Discord switch, four selects, back
// and save). Sizes are laid out by hand from the top and the bottom of the
// body; what lies between is the spacer.

#include "app/ui/elements.hpp"
#include "app/ui/handlers.hpp"
#include "app/ui/kit/button.hpp"
#include "app/ui/kit/menu.hpp"
#include "app/ui/picker.hpp"
#include "app/ui/style.hpp"

namespace velto::ui {

using kit::Frame;
using kit::Rect;
using kit::TextSize;

namespace {

using style::kXs;
// Height of a field row; the square icon buttons use it as their width too.
constexpr float kField = style::kFieldHeight;

// A field's header row (12 px icon, caption) at `y`; returns where its
// content starts.
float field_header(Frame& frame, float x, float y, std::string_view icon, std::string_view caption) {
  // The header is a 12 px icon, a 4 px gap and the caption, and the field content starts 16 px
  // below y.
  frame.icon(icon, {x, y, 12, 12}, style::kSecondaryText);
  field_label(frame, {x + 12 + 4, y}, caption);
  return y + 12 + 4;
}

kit::ButtonSpec outline_icon(std::string_view icon, bool disabled = false) {
  // Square outline button with a 16 px icon; `disabled` greys it out.
  return {.icon = icon, .icon_size = 16, .style = kit::ButtonStyle::Outline, .disabled = disabled};
}

}  // namespace

// Lays out top-down with a running y for link, password and screen, each a 16 px header, a kField
// row and a 12 px gap. It then lays out bottom-up for the buttons and the summary, so the space
// left between them varies with the body height.
void render_main_panel(Host& host, Frame& frame, Rect body) {
  const bool active = host.session_active();
  float y = body.y;

  // Link: the input, shuffle, copy.
  y = field_header(frame, body.x, y, "icons/link.svg", "link");
  // Leaves room at the right for two square kField buttons, each after a 4 px gap.
  const float input_w = body.w - 4 - kField - 4 - kField;
  // While a session is active the link input and shuffle are disabled, so the room cannot change
  // mid-share; copy stays enabled.
  kit::text_input(frame, "link-input", {body.x, y, input_w, kField}, host.link_input,
                  {.background = style::kFieldBackground, .disabled = active});
  if (kit::button(frame, "shuffle", {body.x + input_w + 4, y, kField, kField}, outline_icon("icons/reload.svg", active))
          .clicked) {
    // frame.later defers the handler until after the frame is drawn, and bind skips it if the Host
    // is gone by then.
    frame.later(host.bind(on_shuffle_code));
  }
  if (kit::button(frame, "copy", {body.right() - kField, y, kField, kField}, outline_icon("icons/copy.svg")).clicked) {
    frame.later(host.bind(on_copy_link));
  }
  y += kField + 12;

  // Password: the input inside a bordered row, the show/hide toggle.
  y = field_header(frame, body.x, y, "icons/lock.svg", "senha");
  const Rect row{body.x, y, body.w, kField};
  // The panel draws the row's border and background itself, so the input below is drawn without
  // the kit's appearance and inset 1 px on every side to sit inside that border.
  frame.box(row, style::kFieldBackground, style::kBorder);
  constexpr float kToggleW = 18 + 8;
  // The toggle is 26 px wide (an 18 px icon plus 8 px) at the row's right end, inside the 1 px
  // border.
  const Rect toggle{row.right() - 1 - kToggleW, row.y + 1, kToggleW, row.h - 2};
  kit::text_input(frame, "password-input", {row.x + 1, row.y + 1, row.w - 2 - kToggleW, row.h - 2}, host.password_input,
                  {.appearance = false});
  // item() gives hover and click for the hit area; record adds the element with its hover colour
  // so it can be looked up by id.
  const kit::Interaction toggle_in = frame.item("toggle-pass", toggle, {.hand_cursor = true});
  const kit::Color toggle_color = toggle_in.hovered ? style::kPrimaryText : style::kSecondaryText;
  frame.record(kit::Element{.id = "toggle-pass",
                            .kind = kit::ElementKind::Control,
                            .rect = toggle,
                            .color = toggle_color,
                            .hovered = toggle_in.hovered});
  frame.icon(host.password_masked ? "icons/eye-off.svg" : "icons/eye.svg",
             {toggle.x, toggle.y + std::floor((toggle.h - 18) / 2), 18, 18}, toggle_color);
  if (toggle_in.clicked) frame.later(host.bind(on_toggle_password));
  y += kField + 12;

  // Screen: the trigger of the screen picker.
  y = field_header(frame, body.x, y, "icons/monitor.svg", "tela");
  const Rect screen{body.x, y, body.w, kField};
  std::weak_ptr<Host> weak = host.weak_from_this();
  // The menu builder holds only a weak pointer to the Host, while the trigger lambda, which
  // captures by reference, draws the current capture label.
  kit::dropdown(
      frame, "screen", screen, [weak](kit::Menu menu) { return picker::build_screen_menu(std::move(menu), weak); },
      [&](bool open) {
        picker::FieldTrigger{.id = "screen", .rect = screen, .value = host.capture_label, .open = open}.render(frame);
      });

  // From the bottom: the button row, then the summary line above it.
  const float buttons_y = body.bottom() - kit::kButtonHeight;
  // The summary line sits 12 px plus one extra-small line height above the buttons.
  const float summary_y = buttons_y - 12 - kXs;
  const std::string summary =
      fmt::format("{} · {} fps · {}", host.resolution_select.selected_or("1080p"), host.fps_select.selected_or("30"),
                  bitrate_label(bitrate_level(host.bitrate_select.selected_value())));
  frame.text({body.x, summary_y}, summary, TextSize::ExtraSmall, style::kSecondaryText, {.id = "summary"});

  const Rect main_button{body.x, buttons_y, body.w - 4 - kField, kit::kButtonHeight};
  // This condition is the same as session_active(). The label reads "parar" once live, and
  // "cancelar" while still starting or only wanted.
  if (host.live || host.starting || host.share_wanted) {
    const kit::ButtonSpec stop{.label = host.live ? "parar" : "cancelar",
                               .icon = "icons/stop.svg",
                               .style = kit::ButtonStyle::Custom,
                               .colors = {style::kWindowBackground, style::kError, style::kError.with_opacity(0.55f),
                                          style::kSurface, style::kFieldBackground}};
    if (kit::button(frame, "stop", main_button, stop).clicked) frame.later(host.bind(on_stop_click));
  } else {
    const kit::ButtonSpec go{.label = "compartilhar tela",
                             .icon = "icons/screen.svg",
                             .style = kit::ButtonStyle::Custom,
                             .colors = {style::kAccent, style::kWindowBackground, style::kAccent, style::kAccentHovered,
                                        style::kAccentPressed}};
    if (kit::button(frame, "go", main_button, go).clicked) frame.later(host.bind(on_share_click));
  }
  // Square settings button at the right end of the button row, beside the main button's 4 px gap.
  if (kit::button(frame, "settings", {body.right() - kField, buttons_y, kField, kField},
                  outline_icon("icons/settings.svg"))
          .clicked) {
    frame.later(host.bind(on_settings_open));
  }
}

namespace {

// A settings row: icon, caption over description, and the control at the
// right end. Returns the rectangle left for the control.
void setting_row(Frame& frame, Rect row, std::string_view icon, std::string_view caption,
                 std::string_view description) {
  // The 16 px icon is centred vertically; caption and description form a block two extra-small
  // lines tall, also centred, with the description one line below the caption, both 24 px right of
  // the icon's left edge.
  frame.icon(icon, {row.x, row.y + std::floor((row.h - 16) / 2), 16, 16}, style::kSecondaryText);
  const float text_y = row.y + std::floor((row.h - 2 * kXs) / 2);
  field_label(frame, {row.x + 16 + 8, text_y}, caption);
  frame.text({row.x + 16 + 8, text_y + kXs}, description, TextSize::ExtraSmall, style::kDimText);
}

void select_trigger(Host& host, Frame& frame, std::string_view id, Rect rect, std::vector<std::string> options,
                    SelectField select) {
  std::weak_ptr<Host> weak = host.weak_from_this();
  // Reads the select through the pointer-to-member; an empty string shows when nothing is chosen.
  const std::string value((host.*select).selected_or(""));
  kit::dropdown(
      frame, id, rect,
      [weak, options = std::move(options), select](kit::Menu menu) {
        return picker::build_select_menu(std::move(menu), options, select, weak);
      },
      [&](bool open) {
        picker::FieldTrigger{.id = std::string(id), .rect = rect, .value = value, .open = open}.render(frame);
      });
}

template <typename Labels>
std::vector<std::string> strings(const Labels& labels) {
  // Copies any label range (string_views or strings) into owned strings for the menus.
  return {std::begin(labels), std::end(labels)};
}

}  // namespace

void render_settings_panel(Host& host, Frame& frame, Rect body) {
  // Equal to the height of setting_row's caption-and-description block, so the text fills the row.
  constexpr float kRowH = 2 * kXs;
  constexpr float kTriggerW = 140;
  float y = body.y;

  // Discord: the switch.
  const Rect discord{body.x, y, body.w, kRowH};
  setting_row(frame, discord, "icons/discord.svg", "discord", "silenciar no stream");
  // A 28×16 switch track at the body's right edge, centred vertically in the row.
  const Rect track{body.right() - 28, discord.y + std::floor((kRowH - 16) / 2), 28, 16};
  const kit::Interaction sw = frame.item("exclude-discord", track, {.hand_cursor = true});
  const kit::Color fill = host.exclude_discord ? style::kSwitchOn : style::kBorder;
  frame.box(track, fill, std::nullopt, "exclude-discord");
  // The 12 px knob sits 2 px inside the track: on the right when on, on the left when off; e.g. a
  // track at x=100 puts it at 114 or 102.
  const float knob_x = host.exclude_discord ? track.right() - 2 - 12 : track.x + 2;
  frame.box({knob_x, track.y + 2, 12, 12}, style::kWindowBackground, std::nullopt, "exclude-discord-knob");
  if (sw.clicked) frame.later(host.bind(on_exclude_discord_toggle));
  y += kRowH + 8;

  // A 1 px divider with 8 px of space on each side.
  frame.box({body.x, y, body.w, 1}, style::kBorder);
  y += 1 + 8;

  // The four selects.
  struct SelectRow {
    std::string_view icon, caption, description, id;
    SelectField select;
    std::vector<std::string> options;
  };
  // Resolution and frame-rate options depend on the display, so they are rebuilt every frame; the
  // bitrate labels are fixed.
  const SelectRow rows[] = {
      {"icons/resolution.svg", "captura", "tamanho da imagem", "res", &Host::resolution_select,
       strings(resolution_options(host.display_width, host.display_height))},
      {"icons/fps.svg", "fps", "quadros por segundo", "fps", &Host::fps_select,
       strings(fps_options(host.display_refresh))},
      {"icons/bitrate.svg", "bitrate", "bits por segundo", "rate", &Host::bitrate_select, strings(kBitrateLabels)},
  };
  for (const SelectRow& r : rows) {
    const Rect row{body.x, y, body.w, kField};
    setting_row(frame, row, r.icon, r.caption, r.description);
    // Each trigger is 140 px wide at the row's right end, with 8 px between rows.
    select_trigger(host, frame, r.id, {row.right() - kTriggerW, row.y, kTriggerW, kField}, r.options, r.select);
    y += kField + 8;
  }
  {
    const Rect row{body.x, y, body.w, kField};
    setting_row(frame, row, "icons/codec.svg", "codec", "encode de vídeo");
    const Rect rect{row.right() - kTriggerW, row.y, kTriggerW, kField};
    // The codec row is drawn apart from the loop because it uses the codec menu builder and labels
    // that depend on av1_hardware; with nothing chosen it shows "GPU".
    const std::vector<std::string> labels = encoder_labels(host.av1_hardware);
    const std::string value(host.encoder_select.selected_or("GPU"));
    std::weak_ptr<Host> weak = host.weak_from_this();
    kit::dropdown(
        frame, "codec", rect,
        [weak, labels](kit::Menu menu) {
          return picker::build_codec_menu(std::move(menu), labels, &Host::encoder_select, weak);
        },
        [&](bool open) {
          picker::FieldTrigger{.id = "codec", .rect = rect, .value = value, .open = open}.render(frame);
        });
  }

  // The bottom row: back at the left, save at the right.
  const float bottom_y = body.bottom() - kit::kButtonHeight;
  // The back control's width is the 16 px icon, a 4 px gap and the width of "voltar", so its hit
  // area covers only what is drawn.
  const float back_w = 16 + 4 + frame.text_width("voltar", TextSize::ExtraSmall);
  const Rect back{body.x, bottom_y, back_w, kit::kButtonHeight};
  const kit::Interaction back_in = frame.item("settings-back", back, {.hand_cursor = true});
  const kit::Color back_color = back_in.hovered ? style::kPrimaryText : style::kSecondaryText;
  frame.record(kit::Element{.id = "settings-back",
                            .kind = kit::ElementKind::Control,
                            .rect = back,
                            .text = "voltar",
                            .color = back_color,
                            .hovered = back_in.hovered});
  frame.icon("icons/back.svg", {back.x, back.y + std::floor((back.h - 16) / 2), 16, 16}, back_color);
  // The text is centred vertically, taking one extra-small line as its height.
  frame.text({back.x + 16 + 4, back.y + std::floor((back.h - kXs) / 2)}, "voltar", TextSize::ExtraSmall, back_color);
  if (back_in.clicked) frame.later(host.bind(on_settings_back));

  // 16 px of padding on each side of the label, right-aligned to the body.
  const float save_w = frame.text_width("salvar", TextSize::Small) + 32;
  const kit::ButtonSpec save{.label = "salvar",
                             .style = kit::ButtonStyle::Custom,
                             .colors = {style::kAccent, style::kWindowBackground, style::kAccent, style::kAccentHovered,
                                        style::kAccentPressed}};
  if (kit::button(frame, "settings-save", {body.right() - save_w, bottom_y, save_w, kit::kButtonHeight}, save)
          .clicked) {
    frame.later(host.bind(on_settings_save));
  }
}

}  // namespace velto::ui
