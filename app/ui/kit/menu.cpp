/*
 * Builds menus by chained calls and draws them as Dear ImGui popups placed against their trigger.
 * dropdown() treats the trigger as a press-on-click item. A press while the popup is closed runs
 * `build` on an empty Menu, stores the result in the context's menus map under the popup id, and
 * opens the popup. While the popup stays open, draw_menu() sizes, places and lays out the stored
 * Menu each frame, and a clicked entry queues its handler and closes the popup.
 */
#include "app/ui/kit/menu.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/ui/kit/context.hpp"
#include "app/ui/kit/theme.hpp"

namespace velto::ui::kit {
namespace {

// Each entry's height both sizes the popup and steps the layout; the last return only covers a
// Kind value outside the enum.
float entry_height(const Menu::Entry& e) {
  switch (e.kind) {
    case Menu::Entry::Kind::Label: return kMenuLabelHeight;
    case Menu::Entry::Kind::Separator: return kMenuSeparatorHeight;
    case Menu::Entry::Kind::Item:
    case Menu::Entry::Kind::Element: return kMenuItemHeight;
  }
  return kMenuItemHeight;
}

ImU32 im(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void draw_menu(Frame& frame, const std::string& id, ImGuiID popup_id, Rect trigger, const Menu& menu) {
  const Theme& t = theme();
  // Content height is both paddings plus each entry's height: a label and two items give 8 + 22 +
  // 26 + 26 = 82.
  float content = 2 * kMenuPadding;
  for (const auto& e : menu.entries()) content += entry_height(e);
  // Width starts at the trigger's width, is raised to min_width, then lowered to max_width, so max
  // wins when they conflict: trigger 120, min 200 and max 160 give 160.
  float width = trigger.w;
  if (menu.min_width()) width = std::max(width, *menu.min_width());
  if (menu.max_width()) width = std::min(width, *menu.max_width());
  float height = content;
  // Content taller than max_height scrolls only when scrollable() was set; otherwise the rest is
  // cut off.
  if (menu.max_height()) height = std::min(height, *menu.max_height());

  // Below the trigger, or above it when the window ends first.
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  float y = trigger.bottom() + 4;
  // The menu flips above only if it would come within 4 px of the window's bottom and fits above
  // the trigger; with room on neither side it stays below. For example, with display height 600,
  // trigger bottom 560 and height 82, y is 564 and 564 + 82 > 596, so it flips.
  if (y + height > display.y - 4 && trigger.y - 4 - height >= 0) y = trigger.y - 4 - height;
  // Keeps the right edge inside the window; a menu wider than the window sits at x 0.
  const float x = std::clamp(trigger.x, 0.0f, std::max(0.0f, display.x - width));
  const Rect box{x, y, width, height};

  ImGui::SetNextWindowPos({box.x, box.y});
  ImGui::SetNextWindowSize({box.w, box.h});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {kMenuPadding, kMenuPadding});
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, t.radius);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, im(t.color(ThemeColor::PopoverBackground)));
  ImGui::PushStyleColor(ImGuiCol_Border, im(t.color(ThemeColor::Border)));
  // BeginPopupEx adds only the popup flag: the rest of a plain popup's look is ours to ask for.
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse;
  if (!menu.is_scrollable()) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  const bool open = ImGui::BeginPopupEx(popup_id, flags);
  // These are popped whether or not the popup opened, so the style stacks stay balanced.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  if (!open) return;

  const std::string name = id + "/menu";
  frame.add_popup(ImGui::GetCurrentWindow(), name);
  frame.record(Element{.id = name,
                       .kind = ElementKind::Layer,
                       .rect = box,
                       .text = name,
                       .fill = t.color(ThemeColor::PopoverBackground),
                       .border = t.color(ThemeColor::Border)});
  const float inner = ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < menu.entries().size(); ++i) {
    const Menu::Entry& e = menu.entries()[i];
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const Rect r{p.x, p.y, inner, entry_height(e)};
    switch (e.kind) {
      case Menu::Entry::Kind::Label:
        frame.text({r.x + 8, r.y + (r.h - text_px(TextSize::ExtraSmall)) / 2}, e.text, TextSize::ExtraSmall,
                   t.color(ThemeColor::MutedForeground));
        ImGui::Dummy({r.w, r.h});
        break;
      case Menu::Entry::Kind::Separator:
        frame.box({r.x, r.y + 4, r.w, 1}, t.color(ThemeColor::Border));
        ImGui::Dummy({r.w, r.h});
        break;
      case Menu::Entry::Kind::Item:
      case Menu::Entry::Kind::Element: {
        // Item ids are the dropdown id plus the entry's index, such as "sort/2", so they shift
        // when earlier entries are added or removed.
        const std::string item_id = fmt::format("{}/{}", id, i);
        const Interaction in = frame.item(item_id, r, {.disabled = e.disabled, .hand_cursor = true});
        const Color text_color =
            e.disabled ? t.color(ThemeColor::MutedForeground) : t.color(ThemeColor::PopoverForeground);
        // The hover background is drawn before the text so the text lies on top of it.
        if (in.hovered) frame.box(r, t.color(ThemeColor::AccentBackground));
        frame.record(Element{.id = item_id,
                             .kind = ElementKind::Control,
                             .rect = r,
                             .text = e.text,
                             .color = text_color,
                             .disabled = e.disabled,
                             .hovered = in.hovered});
        // Item text is clipped at the inset content's right edge; Element entries show only what
        // `render` draws, and nothing when it is empty.
        const Rect content = r.inset(8, 0);
        if (e.kind == Menu::Entry::Kind::Item) {
          frame.text({content.x, r.y + (r.h - text_px(TextSize::Small)) / 2}, e.text, TextSize::Small, text_color,
                     {.clip_right = content.right()});
        } else if (e.render) {
          e.render(frame, content);
        }
        // The checked mark is a 6 px square at the content's right edge, centred on the row.
        if (e.checked) frame.box({content.right() - 6, r.y + r.h / 2 - 3, 6, 6}, text_color);
        if (in.clicked) {
          // A click closes the menu even when there is no handler; the handler is copied into the
          // queue and runs after the frame.
          if (e.on_click) frame.later(e.on_click);
          ImGui::CloseCurrentPopup();
        }
        break;
      }
    }
  }
  ImGui::EndPopup();
  frame.end_popup();
}

}  // namespace

Menu& Menu::label(std::string text) {
  entries_.push_back(Entry{.kind = Entry::Kind::Label, .text = std::move(text)});
  return *this;
}

Menu& Menu::separator() {
  entries_.push_back(Entry{.kind = Entry::Kind::Separator});
  return *this;
}

Menu& Menu::item(std::string text, std::function<void()> on_click) {
  entries_.push_back(Entry{.kind = Entry::Kind::Item, .text = std::move(text), .on_click = std::move(on_click)});
  return *this;
}

Menu& Menu::element(std::string text, Render render, std::function<void()> on_click, bool disabled, bool checked) {
  entries_.push_back(Entry{.kind = Entry::Kind::Element,
                           .text = std::move(text),
                           .render = std::move(render),
                           .on_click = std::move(on_click),
                           .disabled = disabled,
                           .checked = checked});
  return *this;
}

DropdownState dropdown(Frame& frame, std::string_view id, Rect rect, const std::function<Menu(Menu)>& build,
                       const std::function<void(bool open)>& draw_trigger) {
  const std::string sid(id);
  const ImGuiID popup_id = ImGui::GetID((sid + "/menu").c_str());
  auto& menus = frame.context().menus();
  DropdownState state;
  // While the menu is open the trigger takes no press (the menu blocks it),
  // and a press outside the menu closes it.
  state.trigger = frame.item(id, rect, {.press_on_click = true, .hand_cursor = true});
  // build runs only on the press that opens the menu, so its contents stay fixed until the menu is
  // opened again.
  if (state.trigger.clicked && !ImGui::IsPopupOpen(popup_id, ImGuiPopupFlags_None)) {
    menus.insert_or_assign(popup_id, build(Menu{}));
    ImGui::OpenPopupEx(popup_id);
  }
  const auto menu = menus.find(popup_id);
  // A popup that ImGui reports open but that has no stored Menu is not drawn.
  state.open = menu != menus.end() && ImGui::IsPopupOpen(popup_id, ImGuiPopupFlags_None);
  draw_trigger(state.open);
  if (state.open) draw_menu(frame, sid, popup_id, rect, menu->second);
  return state;
}

}  // namespace velto::ui::kit
