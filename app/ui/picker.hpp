#pragma once
// The fields that open a menu, and the menus of the screen picker and the
// encoder.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/handlers.hpp"
#include "app/ui/kit/frame.hpp"
#include "app/ui/kit/menu.hpp"

namespace velto::ui::picker {

// A field showing the current choice and a chevron, turned while its menu
// is open. Built per frame; the dropdown around it opens the menu.
struct FieldTrigger {
  std::string id{};
  kit::Rect rect{};
  std::string value{};
  bool open = false;
  std::optional<std::string> detail{};

  void render(kit::Frame& frame) const;
};

// The screen field's menu: "monitores" and the monitors, a separator,
// "janelas" and the windows, as the system lists them now.
kit::Menu build_screen_menu(kit::Menu menu, std::weak_ptr<Host> host);
void add_target_item(kit::Menu& menu, const media::CaptureTargetInfo& entry, std::weak_ptr<Host> host);
// A target's label on one line, cut off where it does not fit.
void render_target_item(kit::Frame& frame, kit::Rect rect, const std::string& label);

// The encoder field's menu: each label with its codec name.
kit::Menu build_codec_menu(kit::Menu menu, const std::vector<std::string>& labels, SelectField select,
                           std::weak_ptr<Host> host);
void render_codec_item(kit::Frame& frame, kit::Rect rect, const std::string& label, std::string_view codec);

// The menus of the settings panel's other selects: one plain entry a text.
kit::Menu build_select_menu(kit::Menu menu, const std::vector<std::string>& options, SelectField select,
                            std::weak_ptr<Host> host);

}  // namespace velto::ui::picker
