#pragma once
// The window's view drawn without a display beside the program's real
// window: the same layout code, size and font, fed the same pointer, so that
// its element rectangles say where the real window shows each element. It
// reads the live-room file and the choices as the program does (a consent
// already given means no consent dialog) and writes nothing of the user's.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/ui/kit/color.hpp"
#include "app/ui/kit/recorder.hpp"
#include "platform/win_types.hpp"
#include "rtc/engine/commands.hpp"

namespace velto::tools {

class UiTwin {
 public:
  // `program_window`: the real program's window. The real picker leaves out
  // its own process's windows; the twin, another process, leaves out that
  // window's process, so that both offer the same entries.
  explicit UiTwin(std::optional<platform::WindowHandle> program_window = std::nullopt);
  ~UiTwin();
  UiTwin(const UiTwin&) = delete;
  UiTwin& operator=(const UiTwin&) = delete;

  // Draws one frame with the pointer as it is (and runs what it queued).
  const ui::kit::FrameRecord& frame();
  const ui::kit::FrameRecord& last() const { return last_; }
  // The pointer over `p` (none: outside the window), two frames later.
  void move_to(std::optional<ui::kit::Vec2> p);
  // The left button down at `p` (two frames later), and up again.
  void press_at(ui::kit::Vec2 p);
  void release();
  // An engine event, as the real window's view gets it from the engine.
  void emit(rtc::engine::EngineEvent event);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ui::kit::FrameRecord last_;
};

}  // namespace velto::tools
