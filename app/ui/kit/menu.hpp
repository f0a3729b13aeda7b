#pragma once
// Dropdown menus: a trigger that opens a popup menu below it, with section
// labels, separators and entries. The menu is built each time it opens;
// choosing an entry queues its handler and closes the menu, and a press
// outside closes it too.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/kit/frame.hpp"

namespace velto::ui::kit {

class Menu {
 public:
  // Draws an entry's content into its rectangle.
  using Render = std::function<void(Frame&, Rect)>;

  struct Entry {
    enum class Kind { Label, Separator, Item, Element };
    Kind kind = Kind::Item;
    std::string text{};  // the label or the item's text
    Render render{};     // Element entries
    std::function<void()> on_click{};
    bool disabled = false;
    bool checked = false;
  };

  Menu& min_width(float w) {
    min_width_ = w;
    return *this;
  }
  Menu& max_width(float w) {
    max_width_ = w;
    return *this;
  }
  Menu& max_height(float h) {
    max_height_ = h;
    return *this;
  }
  Menu& scrollable(bool on) {
    scrollable_ = on;
    return *this;
  }

  // A section label that takes no clicks.
  Menu& label(std::string text);
  Menu& separator();
  // A plain entry showing `text`.
  Menu& item(std::string text, std::function<void()> on_click);
  // An entry whose look `render` draws; `text` names it (for the record).
  Menu& element(std::string text, Render render, std::function<void()> on_click, bool disabled = false,
                bool checked = false);

  bool empty() const { return entries_.empty(); }
  bool last_is_separator() const { return !entries_.empty() && entries_.back().kind == Entry::Kind::Separator; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::optional<float> min_width() const { return min_width_; }
  std::optional<float> max_width() const { return max_width_; }
  std::optional<float> max_height() const { return max_height_; }
  bool is_scrollable() const { return scrollable_; }

 private:
  std::vector<Entry> entries_;
  std::optional<float> min_width_;
  std::optional<float> max_width_;
  std::optional<float> max_height_;
  bool scrollable_ = false;
};

// Entry heights and the menu's padding.
inline constexpr float kMenuPadding = 4;
inline constexpr float kMenuItemHeight = 26;
inline constexpr float kMenuLabelHeight = 22;
inline constexpr float kMenuSeparatorHeight = 9;

struct DropdownState {
  Interaction trigger;
  bool open = false;
};

// The trigger at `rect` with id `id`: a press opens the menu that `build`
// fills (or closes it when open). `draw_trigger` draws the trigger with the
// menu's open state. The menu, when open, is drawn below the trigger.
DropdownState dropdown(Frame& frame, std::string_view id, Rect rect, const std::function<Menu(Menu)>& build,
                       const std::function<void(bool open)>& draw_trigger);

}  // namespace velto::ui::kit
