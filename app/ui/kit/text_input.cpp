/*
 * Draws a single-line field with ImGui's InputTextWithHint, which edits input.text_ in place,
 * styles it from the theme and the spec, and records what it shows. A generation counter lets a
 * value set from outside take effect. An active ImGui field keeps its own edit buffer, so the
 * field is deactivated once whenever the generations differ. The style pushes wrap only the widget
 * call.
 */
#include "app/ui/kit/text_input.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/ui/kit/theme.hpp"
#include "base/text.hpp"

namespace velto::ui::kit {
namespace {

ImU32 im(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

}  // namespace

void text_input(Frame& frame, std::string_view id, Rect rect, TextInput& input, const InputSpec& spec) {
  const Theme& t = theme();
  const std::string label = "##" + std::string(id);
  // A value set from outside replaces what the widget is editing.
  if (input.generation_ != input.drawn_generation_) {
    // The id must match the one InputTextWithHint hashes from the same label on the same ID stack,
    // or the active field is never found.
    if (ImGui::GetActiveID() == ImGui::GetID(label.c_str())) ImGui::ClearActiveID();
    input.drawn_generation_ = input.generation_;
  }
  const Color background = spec.background.value_or(t.color(ThemeColor::Background));
  const Color text_color = spec.disabled ? t.color(ThemeColor::MutedForeground) : t.color(ThemeColor::Foreground);
  const std::optional<Color> border =
      spec.appearance ? std::optional<Color>(t.color(ThemeColor::InputBorder)) : std::nullopt;

  ImGui::SetCursorScreenPos({rect.x, rect.y});
  ImGui::SetNextItemWidth(rect.w);
  // The vertical padding centres a 14 px line: a 36 px rectangle gives (36 - 14) / 2 = 11 px above
  // and below.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {8, (rect.h - text_px(TextSize::Small)) / 2});
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, spec.appearance ? 1.0f : 0.0f);
  // Without appearance, the background and border are transparent in every state, so only the text
  // shows.
  const ImU32 frame_bg = spec.appearance ? im(background) : im(Color::transparent());
  ImGui::PushStyleColor(ImGuiCol_FrameBg, frame_bg);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, frame_bg);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, frame_bg);
  ImGui::PushStyleColor(ImGuiCol_Border, im(border.value_or(Color::transparent())));
  ImGui::PushStyleColor(ImGuiCol_Text, im(text_color));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, im(t.color(ThemeColor::MutedForeground)));
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_None;
  if (spec.disabled) flags |= ImGuiInputTextFlags_ReadOnly;
  if (input.masked_) flags |= ImGuiInputTextFlags_Password;
  ImGui::InputTextWithHint(label.c_str(), input.placeholder_.c_str(), &input.text_, flags);
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopStyleColor(6);
  ImGui::PopStyleVar(2);

  if (frame.recording()) {
    std::string shown = input.text_;
    // The record shows the placeholder for empty text. Otherwise, when masked, it shows one '*'
    // per unit that utf8_length counts in the validated text, and never the text itself.
    const bool placeholder = shown.empty() && !input.placeholder_.empty();
    if (placeholder) {
      shown = input.placeholder_;
    } else if (input.masked_) {
      shown.assign(base::utf8_length(base::to_valid_utf8(input.text_)), '*');
    }
    frame.record(Element{.id = std::string(id),
                         .kind = ElementKind::Input,
                         .rect = rect,
                         .text = std::move(shown),
                         .color = placeholder ? t.color(ThemeColor::MutedForeground) : text_color,
                         .fill = spec.appearance ? std::optional<Color>(background) : std::nullopt,
                         .border = border,
                         .disabled = spec.disabled,
                         .hovered = hovered,
                         .placeholder = placeholder,
                         .masked = input.masked_});
  }
}

}  // namespace velto::ui::kit
