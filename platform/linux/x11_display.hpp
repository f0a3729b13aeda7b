#pragma once
// The X11 connection behind the screen services (inside the back end only).

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11.hpp"
#include "platform/win_error.hpp"
#include "platform/win_types.hpp"

namespace velto::platform::linux_backend {

class X11Display {
 public:
  // Takes the connection over; its I/O errors (the server went away) no
  // longer end the process but leave the connection dead (io_error()).
  X11Display(::Display* display, bool shm);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  ::Display* get() const { return display_; }
  ::Window root() const { return root_; }
  ::Visual* visual() const { return visual_; }
  int depth() const { return depth_; }
  // Held around every use of the connection.
  std::mutex& mutex() { return mutex_; }
  // Shared memory stays in use until an attach fails once.
  bool shm() const { return shm_.load(); }
  void disable_shm() { shm_.store(false); }
  // The connection broke: every later request fails at once.
  bool io_error() const { return io_error_.load(); }
  // The name the connection was opened with (":1").
  const std::string& name() const { return name_; }

 private:
  ::Display* display_;
  ::Window root_;
  ::Visual* visual_;
  int depth_;
  std::atomic<bool> shm_;
  std::atomic<bool> io_error_{false};
  std::string name_;
  std::mutex mutex_;
  friend void on_io_error_exit(::Display*, void*);
};

// Catches the X errors of this thread's requests on one display while it
// lives, instead of Xlib's default handler, which ends the process. Errors
// of other connections go to the handler that was installed before.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(::Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits until the server has handled every request so far; the first
  // error among them, if any, and forgets it.
  std::optional<XErrorEvent> sync();
  // The same without the wait, once the last request was one with a reply:
  // the server answers a request's errors before its reply, so they are in.
  std::optional<XErrorEvent> caught();

 private:
  friend int trap_handler(::Display*, XErrorEvent*);
  ::Display* display_;
  std::optional<XErrorEvent> error_;
  X11ErrorTrap* outer_;
};

// An X error as the system's error: bad windows and drawables read as an
// invalid window handle, bad values and matches as an invalid parameter, a
// failed allocation as out of memory; anything else as E_FAIL with the X
// error's text.
WinError x11_error(::Display* display, const XErrorEvent& error);

// A rectangle from a corner and a size, kept inside the 32-bit range.
Rect rect_of(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy);

// The queries below are made with the connection's lock held.

// XGetWindowAttributes; an unknown window is an invalid window handle.
std::expected<XWindowAttributes, WinError> x11_window_attributes(X11Display& x, ::Window window);
// The window's place on the screen, border included.
std::expected<Rect, WinError> x11_window_rect(X11Display& x, ::Window window);

struct X11Monitor {
  MonitorHandle handle;  // the RandR name atom, the same while the monitor is connected
  Rect rect;
  bool primary = false;
};
// The monitors of RandR 1.5 in the server's order, or the whole screen as
// one primary monitor without them; none when the server cannot be asked.
// When RandR names no primary monitor, the first one is the primary.
std::optional<std::vector<X11Monitor>> x11_monitor_list(X11Display& x);

}  // namespace velto::platform::linux_backend
