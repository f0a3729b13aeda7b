#pragma once
// Drives the program's real window on an X display as a person would:
// XTEST pointer motion and clicks at the places where the window's own
// layout puts each element (read from a twin of the view, see ui_twin.hpp).
// Before each click it waits until the real window shows the element there
// (the element's colour at a point inside it), so that a click never lands
// on a state the window has not drawn yet.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/ui_twin.hpp"

namespace velto::tools {

class WindowDriver {
 public:
  // Connects to `display` ("" for $DISPLAY) and waits up to `wait` for the
  // program's window ("Velto", class app.velto.desktop) to be shown and
  // drawn.
  static std::expected<std::unique_ptr<WindowDriver>, std::string> attach(const std::string& display,
                                                                          std::chrono::milliseconds wait);
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  UiTwin& twin() { return twin_; }
  // Whether the element is in the twin's last frame.
  bool shows(std::string_view id) const;

  // The pointer over the element, then (click) a press and a release.
  // Fails when the element is not in the view, or when the real window does
  // not show it within the driver's wait. A click the window shows no sign
  // of for a long while is made again, within the same wait.
  std::expected<void, std::string> hover(std::string_view id);
  std::expected<void, std::string> click(std::string_view id);
  // A click that ends the window (its close button): the press is checked,
  // what follows the release is not, as the window may already be gone.
  std::expected<void, std::string> click_closing(std::string_view id);
  // Opens dropdown `id` and picks its entry `text`.
  std::expected<void, std::string> choose(std::string_view id, std::string_view text);
  // Writes the window's pixels to `path` (PPM).
  void snapshot(const std::string& path);
  // The pointer off the window.
  void move_away();

  // How long each step waits for the real window (default 20 s).
  void set_wait(std::chrono::milliseconds wait) { wait_ = wait; }
  // Where a step that fails leaves a picture of the window (PPM), if anywhere.
  void set_snapshot(std::string path) { snapshot_ = std::move(path); }

 private:
  struct X;
  WindowDriver(std::unique_ptr<X> x);
  enum class Step { Hover, Click, ClickClosing };
  using Clock = std::chrono::steady_clock;
  std::expected<void, std::string> act(const ui::kit::Element& element, Step step);
  // A press and where the window shows it: the element's centre, and a
  // place whose colour tells pressed from not.
  struct Press {
    ui::kit::Vec2 centre;
    ui::kit::Vec2 at;
    ui::kit::Color pressed;
    ui::kit::Color unpressed;
    std::string what;
  };
  // The button down until the window shows it pressed; when it does not,
  // the button is up again, let go away from the window.
  std::expected<void, std::string> press(const Press& p, Clock::time_point deadline);
  // The button up with the pointer off the window, so that it clicks
  // nothing, then the pointer back at `back_to`.
  void lift_away(ui::kit::Vec2 back_to);
  // The failure of a check, with a picture of the window when one is asked for.
  std::string not_shown(std::string_view what, ui::kit::Vec2 point, std::optional<ui::kit::Color> seen,
                        ui::kit::Color want);
  // Waits until the real window shows the twin's first frame: its program
  // has drawn.
  std::expected<void, std::string> drawn(Clock::time_point deadline);
  // Waits until the real window shows the element as the twin's last frame
  // has it; gives the point it checked.
  std::expected<ui::kit::Vec2, std::string> shown(std::string_view id);
  // A place where the twin's last frame differs from `before` (in the
  // element first), if any.
  std::optional<ui::kit::Vec2> changed_place(const ui::kit::FrameRecord& before, const ui::kit::Element& element) const;
  // Waits until the real window has the twin's colour at `point`.
  std::expected<void, std::string> shown_at(ui::kit::Vec2 point, std::string_view what);
  // Waits until `until` for the real window to show `look` at `point`;
  // gives the colour it showed last when it does not.
  std::expected<void, std::optional<ui::kit::Color>> await(ui::kit::Vec2 point, ui::kit::Color look,
                                                           Clock::time_point until);

  std::unique_ptr<X> x_;
  UiTwin twin_;
  std::chrono::milliseconds wait_{std::chrono::seconds(20)};
  std::string snapshot_;
};

}  // namespace velto::tools
