#pragma once
// The top-level windows of the desktop, as EnumWindows and the window
// queries report them, and MonitorFromWindow.
//
// Contract (as on Windows): the queries answer for a window that no longer
// exists as they do for any bad handle (false, 0, an empty text, an invalid
// window handle error); none of them blocks on the window's program.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/monitors.hpp"
#include "platform/win_error.hpp"
#include "platform/win_types.hpp"

namespace velto::platform {

inline constexpr std::int32_t gwl_exstyle = -20;
inline constexpr std::uint32_t ws_ex_toolwindow = 0x80;

struct WindowThreadProcess {
  std::uint32_t thread_id = 0;   // 0 when the window is unknown
  std::uint32_t process_id = 0;  // 0 when unknown
};

class TopWindows {
 public:
  virtual ~TopWindows() = default;

  // EnumWindows: calls `proc` on the calling thread for every top-level
  // window, topmost first, until it returns false. False when the
  // enumeration itself failed.
  virtual bool enum_windows(const std::function<bool(WindowHandle)>& proc) = 0;
  // IsWindowVisible: minimised windows count as visible.
  virtual bool is_window_visible(WindowHandle window) = 0;
  // IsIconic: the window is minimised.
  virtual bool is_iconic(WindowHandle window) = 0;
  // GetWindowLongW; 0 for an unknown window.
  virtual std::uint32_t get_window_long(WindowHandle window, std::int32_t index) = 0;
  // GetWindowThreadProcessId.
  virtual WindowThreadProcess get_window_thread_process_id(WindowHandle window) = 0;
  // GetWindowTextW into a buffer of `buffer_units` UTF-16 units: at most
  // buffer_units − 1 units of the title (a pair may be cut in two).
  virtual std::u16string get_window_text(WindowHandle window, std::size_t buffer_units) = 0;
  // GetWindowRect in screen coordinates.
  virtual std::expected<Rect, WinError> get_window_rect(WindowHandle window) = 0;
  // MonitorFromWindow: the monitor with the largest part of the window;
  // for a window on none, as `fallback` says.
  virtual std::optional<MonitorHandle> monitor_from_window(WindowHandle window, MonitorDefault fallback) = 0;
  // GetCurrentProcessId.
  virtual std::uint32_t get_current_process_id() = 0;
};

}  // namespace velto::platform
