#pragma once
// One frame of the window, drawn on Dear ImGui. Immediate mode has no
// retained elements, no event propagation and no layout engine, so this is
// what the kit puts in their place:
// - layers: the root and each overlay is a window of its own, stacked in the
//   order the frame opens them (later ones in front, menus above all), and
//   each blocks the pointer for what lies under it;
// - rectangles: every element is placed by the caller at a rectangle it
//   computed; the kit only measures text;
// - actions: what a click or a hover change does is queued with later() and
//   runs after the frame, with the frame's drawing finished;
// - the recorder: every element drawn is recorded with its id, rectangle,
//   text and colours when a recorder is attached.
// Texts are always drawn as plain text, never read as a format string.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/kit/color.hpp"
#include "app/ui/kit/recorder.hpp"

struct ImFont;
struct ImGuiWindow;

namespace velto::ui::kit {

class Context;

// The window's text sizes: 1 rem is 16 px.
inline constexpr float kRem = 16;
enum class TextSize : std::uint8_t {
  Small,       // 0.875 rem, 14 px
  ExtraSmall,  // 0.75 rem, 12 px
};
inline constexpr float text_px(TextSize size) { return size == TextSize::Small ? 14.0f : 12.0f; }

struct TextOptions {
  std::string_view id{};
  std::optional<float> clip_right{};  // text past this x is cut off (no ellipsis)
  bool underline = false;             // a 1 px line in the text's colour
};

struct Interaction {
  bool hovered = false;
  bool held = false;     // the left button went down on it and is still down
  bool clicked = false;  // pressed and released on it (or pressed, for press_on_click)
};

struct ItemOptions {
  std::string_view scope{};  // pushed on the id stack before the id (a peer id)
  bool disabled = false;
  bool press_on_click = false;  // counts the press itself as the click
  bool hand_cursor = false;     // the pointing hand while hovered
};

struct LayerStyle {
  std::optional<Color> background{};
  std::optional<Color> border{};
};

class Frame {
 public:
  Frame(Context& context, Recorder* recorder);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Context& context() { return context_; }
  Recorder* recorder() const { return recorder_; }

  // Opens a layer at `rect`; everything drawn until end_layer() is in it.
  void begin_layer(std::string_view name, Rect rect, const LayerStyle& style = {});
  void end_layer();
  const std::string& layer() const { return layer_; }
  // The window's size in logical pixels.
  Vec2 size() const;

  // Drawing in the current layer.
  void box(Rect rect, std::optional<Color> fill, std::optional<Color> border = {}, std::string_view id = {});
  float text_width(std::string_view text, TextSize size) const;
  // How far the baseline lies below the top of a line of this size.
  float ascent(TextSize size) const;
  void text(Vec2 pos, std::string_view text, TextSize size, Color color, const TextOptions& options = {});
  // `text` broken into lines at blanks to fit `width`; each line is as high
  // as the text size. Returns the height of the block. With `draw` false it
  // only measures. The block is recorded once, as one text element.
  float wrapped_text(Vec2 pos, std::string_view text, TextSize size, Color color, float width, std::string_view id = {},
                     bool draw = true);
  // The icon at `path` drawn into `rect`, turned by 180 degrees when flipped.
  void icon(std::string_view path, Rect rect, Color color, bool flipped = false, std::string_view id = {});

  // A clickable area.
  Interaction item(std::string_view id, Rect rect, const ItemOptions& options = {});
  // The pointer is over `rect` in this layer and nothing lies above it there.
  bool hovering(Rect rect) const;
  // True when any clickable item is under the pointer.
  bool any_item_hovered() const;
  bool mouse_clicked() const;  // the left button went down this frame
  Vec2 mouse() const;

  // Queues `action` to run after this frame.
  void later(std::function<void()> action) { actions_.push_back(std::move(action)); }
  std::vector<std::function<void()>> take_actions() { return std::move(actions_); }

  // Records one element (the widgets call this for what they draw).
  void record(Element element);
  bool recording() const { return recorder_ != nullptr; }

  // A window the frame opened that must be stacked above the layers (a
  // menu); what is drawn until end_popup() belongs to it.
  void add_popup(ImGuiWindow* window, std::string name);
  void end_popup();
  // Stacks the layers and popups; the frame is then complete.
  void finish();

 private:
  ImFont* font(TextSize size) const;

  Context& context_;
  Recorder* recorder_;
  std::string layer_;
  std::vector<std::string> outer_layers_;
  std::vector<std::pair<ImGuiWindow*, std::string>> layers_;
  std::vector<std::pair<ImGuiWindow*, std::string>> popups_;
  std::vector<std::function<void()>> actions_;
};

}  // namespace velto::ui::kit
