#pragma once
// The kit's state for one window: its Dear ImGui context, the fonts at the
// window's two text sizes, and the menus that are open.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "app/ui/kit/frame.hpp"
#include "app/ui/kit/menu.hpp"

struct ImGuiContext;

namespace velto::ui::kit {

class Context {
 public:
  // Adds `font_file` (borrowed: it must outlive the context) at 14 and 12 px
  // with the glyphs the window's texts need. A font that cannot be added is
  // no error: the kit's built-in font stands in.
  explicit Context(std::span<const std::uint8_t> font_file);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ImGuiContext* imgui() const { return imgui_; }
  ImFont* font(TextSize size) const { return size == TextSize::Small ? small_ : extra_small_; }

  // Starts a frame of `size` logical pixels, `dt` seconds after the last.
  // The platform back end (if any) has fed the input before.
  std::unique_ptr<Frame> begin_frame(Vec2 size, float dt, Recorder* recorder = nullptr);
  // Ends the frame; the draw data is then ready for a renderer. Returns the
  // actions its elements queued, for the caller to run.
  std::vector<std::function<void()>> end_frame(std::unique_ptr<Frame> frame);

  // The pointer for the next frame, where no platform back end feeds it
  // (tests, benchmarks): its position (none: outside the window) and the
  // left button.
  void set_pointer(std::optional<Vec2> position, bool left_down);

  // The menus open now, as built when each opened, by popup id.
  std::map<std::uint32_t, Menu>& menus() { return menus_; }

 private:
  void apply_theme();

  ImGuiContext* imgui_ = nullptr;
  ImFont* small_ = nullptr;
  ImFont* extra_small_ = nullptr;
  std::map<std::uint32_t, Menu> menus_;
};

}  // namespace velto::ui::kit
