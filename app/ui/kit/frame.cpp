/*
 * Frame wraps one Dear ImGui frame. Each layer is a fixed, undecorated ImGui window, and drawing
 * goes straight to the current window's draw list. When a Recorder is attached, each layer, box,
 * text, icon and recorded control is also added as an Element tagged with the current layer name,
 * describing the frame alongside its pixels. Popups save the layer name, and end_popup restores
 * it. finish() brings layers and then popups to the front in the order they began and hands that
 * stacking order to the recorder.
 */
#include "app/ui/kit/frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "app/icons.hpp"
#include "app/ui/kit/context.hpp"

namespace velto::ui::kit {
namespace {

ImU32 im(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 im(Vec2 v) { return {v.x, v.y}; }

// Only ASCII control bytes count; bytes of 0x80 and above, as in UTF-8 sequences, are left alone.
bool has_control_chars(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Text from outside (a window title, a viewer's name) may hold line breaks
// or other control characters; drawn on one line they show as blanks.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Each control byte becomes one space, so the length and any UTF-8 sequences are kept.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace

Frame::Frame(Context& context, Recorder* recorder) : context_(context), recorder_(recorder) {}

ImFont* Frame::font(TextSize size) const { return context_.font(size); }

void Frame::begin_layer(std::string_view name, Rect rect, const LayerStyle& style) {
  layer_ = std::string(name);
  ImGui::SetNextWindowPos({rect.x, rect.y});
  ImGui::SetNextWindowSize({rect.w, rect.h});
  // With no padding, border or rounding, the layer's rect is exactly its drawing area.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  // NoBringToFrontOnFocus leaves the stacking to finish(), so a click never reorders layers.
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                           ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing;
  if (!style.background) flags |= ImGuiWindowFlags_NoBackground;
  // Begin reads the background colour, so it is pushed just around Begin; the three style vars are
  // popped right after Begin too.
  if (style.background) ImGui::PushStyleColor(ImGuiCol_WindowBg, im(*style.background));
  ImGui::Begin(layer_.c_str(), nullptr, flags);
  if (style.background) ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  layers_.emplace_back(ImGui::GetCurrentWindow(), layer_);
  // The border is drawn as a box so that it lies inside the rectangle.
  if (style.border) box(rect, std::nullopt, style.border);
  if (recorder_ != nullptr) {
    recorder_->add(Element{.id = layer_,
                           .kind = ElementKind::Layer,
                           .layer = layer_,
                           .rect = rect,
                           .text = layer_,
                           .fill = style.background,
                           .border = style.border});
  }
}

void Frame::end_layer() {
  ImGui::End();
  // Elements recorded after end_layer and before the next begin_layer carry an empty layer name.
  layer_.clear();
}

void Frame::box(Rect rect, std::optional<Color> fill, std::optional<Color> border, std::string_view id) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (fill) draw->AddRectFilled({rect.x, rect.y}, {rect.right(), rect.bottom()}, im(*fill));
  if (border) {
    // Four one-pixel strips: exact pixels, no line smoothing.
    const ImU32 c = im(*border);
    // For rect {10, 10, 20, 20}, the top strip covers y 10–11 and the bottom 29–30. The sides span
    // y 11–29, so each corner pixel is drawn once.
    draw->AddRectFilled({rect.x, rect.y}, {rect.right(), rect.y + 1}, c);
    draw->AddRectFilled({rect.x, rect.bottom() - 1}, {rect.right(), rect.bottom()}, c);
    draw->AddRectFilled({rect.x, rect.y + 1}, {rect.x + 1, rect.bottom() - 1}, c);
    draw->AddRectFilled({rect.right() - 1, rect.y + 1}, {rect.right(), rect.bottom() - 1}, c);
  }
  // A box with neither fill nor border is recorded only when it has an id.
  if (recorder_ != nullptr && (fill || border || !id.empty())) {
    recorder_->add(Element{.id = std::string(id),
                           .kind = ElementKind::Box,
                           .layer = layer_,
                           .rect = rect,
                           .fill = fill,
                           .border = border});
  }
}

float Frame::text_width(std::string_view text, TextSize size) const {
  if (text.empty()) return 0;
  ImFont* f = font(size);
  // Control bytes become spaces before measuring, so the width matches what text() draws. Text
  // without them is measured in place, with no copy.
  const std::string line = has_control_chars(text) ? one_line(text) : std::string();
  const std::string_view s = line.empty() ? text : std::string_view(line);
  return f->CalcTextSizeA(text_px(size), FLT_MAX, 0, s.data(), s.data() + s.size()).x;
}

void Frame::text(Vec2 pos, std::string_view text, TextSize size, Color color, const TextOptions& options) {
  ImFont* f = font(size);
  const float px = text_px(size);
  const Vec2 at{std::floor(pos.x), std::floor(pos.y)};
  const float width = text_width(text, size);
  float shown = width;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const std::string line = has_control_chars(text) ? one_line(text) : std::string();
  const std::string_view s = line.empty() ? text : std::string_view(line);
  if (options.clip_right) {
    // The shown width is cut at the clip. With width 80, at.x 10 and clip_right 60, shown is 50,
    // and both the underline and the recorded rect use 50. The clip rect is px + 2 tall.
    shown = std::max(0.0f, std::min(width, *options.clip_right - at.x));
    const ImVec4 clip{at.x, at.y, *options.clip_right, at.y + px + 2};
    draw->AddText(f, px, im(at), im(color), s.data(), s.data() + s.size(), 0, &clip);
  } else {
    draw->AddText(f, px, im(at), im(color), s.data(), s.data() + s.size());
  }
  if (options.underline) {
    // The underline sits one pixel below the rounded ascent, one pixel thick.
    const float y = at.y + std::round(f->Ascent) + 1;
    draw->AddRectFilled({at.x, y}, {at.x + shown, y + 1}, im(color));
  }
  if (recorder_ != nullptr) {
    // The element keeps the original text, not the copy with spaces.
    recorder_->add(Element{.id = std::string(options.id),
                           .kind = ElementKind::Text,
                           .layer = layer_,
                           .rect = {at.x, at.y, shown, px},
                           .text = std::string(text),
                           .color = color});
  }
}

float Frame::ascent(TextSize size) const { return std::round(font(size)->Ascent); }

Vec2 Frame::size() const {
  const ImVec2 s = ImGui::GetIO().DisplaySize;
  return {s.x, s.y};
}

// With draw false nothing is drawn or recorded; only the height, lines × px, is returned.
float Frame::wrapped_text(Vec2 pos, std::string_view text, TextSize size, Color color, float width, std::string_view id,
                          bool draw) {
  ImFont* f = font(size);
  const float px = text_px(size);
  const std::string line_text = has_control_chars(text) ? one_line(text) : std::string(text);
  const char* p = line_text.data();
  const char* end = p + line_text.size();
  float y = std::floor(pos.y);
  float widest = 0;
  int lines = 0;
  ImDrawList* draw_list = draw ? ImGui::GetWindowDrawList() : nullptr;
  while (p < end) {
    // The wrap is measured at scale 1 in the font's own size, so the width is converted by
    // FontSize / px into those units.
    const char* stop = f->CalcWordWrapPositionA(1.0f, p, end, width * (f->FontSize / px));
    if (stop == p) ++stop;  // a word longer than the line still makes progress
    const char* shown_end = stop;
    while (shown_end > p && shown_end[-1] == ' ') --shown_end;
    if (draw_list != nullptr) draw_list->AddText(f, px, {std::floor(pos.x), y}, im(color), p, shown_end);
    widest = std::max(widest, f->CalcTextSizeA(px, FLT_MAX, 0, p, shown_end).x);
    y += px;
    ++lines;
    p = stop;
    while (p < end && *p == ' ') ++p;
  }
  // Empty text gives no lines and a height of 0.
  const float height = static_cast<float>(lines) * px;
  if (draw && recorder_ != nullptr) {
    recorder_->add(Element{.id = std::string(id),
                           .kind = ElementKind::Text,
                           .layer = layer_,
                           .rect = {std::floor(pos.x), std::floor(pos.y), widest, height},
                           .text = std::string(text),
                           .color = color});
  }
  return height;
}

void Frame::icon(std::string_view path, Rect rect, Color color, bool flipped, std::string_view id) {
  if (const app::icons::Icon* icon = app::icons::find(path)) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Icons are filled cells on a square grid. Scaling by rect.w alone keeps them square, and
    // rounding each edge makes neighbouring cells meet without seams.
    const float scale = rect.w / static_cast<float>(icon->grid);
    const int g = icon->grid;
    for (const app::icons::Cell& c : icon->cells) {
      int x = c.x;
      int y = c.y;
      if (flipped) {
        // The flip mirrors both axes, a half turn. On a 16 grid, a cell at x 2 with w 3 moves to x
        // 11.
        x = g - c.x - c.w;
        y = g - c.y - c.h;
      }
      const float x0 = std::round(rect.x + x * scale);
      const float y0 = std::round(rect.y + y * scale);
      const float x1 = std::round(rect.x + (x + c.w) * scale);
      const float y1 = std::round(rect.y + (y + c.h) * scale);
      draw->AddRectFilled({x0, y0}, {x1, y1}, im(color));
    }
  }
  // An unknown path draws nothing but is still recorded.
  if (recorder_ != nullptr) {
    recorder_->add(Element{.id = std::string(id),
                           .kind = ElementKind::Icon,
                           .layer = layer_,
                           .rect = rect,
                           .text = std::string(path),
                           .color = color,
                           .flipped = flipped});
  }
}

Interaction Frame::item(std::string_view id, Rect rect, const ItemOptions& options) {
  ImGui::SetCursorScreenPos({rect.x, rect.y});
  // The scope is pushed as an id, so the same id under different scopes names different items.
  if (!options.scope.empty()) ImGui::PushID(options.scope.data(), options.scope.data() + options.scope.size());
  if (options.disabled) ImGui::BeginDisabled();
  ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft;
  if (options.press_on_click) flags |= static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_PressedOnClick);
  const std::string sid(id);
  Interaction in;
  // Dear ImGui's InvisibleButton needs a non-zero size, hence the 1 px minimum.
  in.clicked = ImGui::InvisibleButton(sid.c_str(), {std::max(rect.w, 1.0f), std::max(rect.h, 1.0f)}, flags);
  in.hovered = ImGui::IsItemHovered();
  in.held = ImGui::IsItemActive();
  if (options.disabled) {
    ImGui::EndDisabled();
    in = {};
  }
  if (!options.scope.empty()) ImGui::PopID();
  if (in.hovered && options.hand_cursor) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return in;
}

bool Frame::hovering(Rect rect) const {
  // Holding the button on one of the layer's own controls still counts: a
  // hover tracker must not let go of its layer in the middle of a click.
  return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
         ImGui::IsMouseHoveringRect({rect.x, rect.y}, {rect.right(), rect.bottom()}, false);
}

bool Frame::any_item_hovered() const { return ImGui::IsAnyItemHovered(); }

bool Frame::mouse_clicked() const { return ImGui::IsMouseClicked(ImGuiMouseButton_Left); }

Vec2 Frame::mouse() const {
  const ImVec2 p = ImGui::GetIO().MousePos;
  return {p.x, p.y};
}

void Frame::record(Element element) {
  if (recorder_ == nullptr) return;
  element.layer = layer_;
  recorder_->add(std::move(element));
}

void Frame::add_popup(ImGuiWindow* window, std::string name) {
  // The outer layer name is saved so end_popup can restore it. An end_popup with nothing saved is
  // ignored.
  outer_layers_.push_back(layer_);
  layer_ = name;
  popups_.emplace_back(window, std::move(name));
}

void Frame::end_popup() {
  if (outer_layers_.empty()) return;
  layer_ = std::move(outer_layers_.back());
  outer_layers_.pop_back();
}

void Frame::finish() {
  std::vector<std::string> stack;
  // Layers and then popups are raised in the order they began, so later ones lie on top and every
  // popup covers every layer. The recorder gets the same order.
  for (auto& [window, name] : layers_) {
    ImGui::BringWindowToDisplayFront(window);
    stack.push_back(name);
  }
  for (auto& [window, name] : popups_) {
    ImGui::BringWindowToDisplayFront(window);
    stack.push_back(name);
  }
  if (recorder_ != nullptr) recorder_->set_layer_order(std::move(stack));
}

}  // namespace velto::ui::kit
