#pragma once
// The X11 connection behind the screen services (inside the back end only).

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11.hpp"
#include "platform/win_error.hpp"

namespace velto::platform::linux_backend {

class X11Display {
 public:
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

 private:
  ::Display* display_;
  ::Window root_;
  ::Visual* visual_;
  int depth_;
  std::atomic<bool> shm_;
  std::mutex mutex_;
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

}  // namespace velto::platform::linux_backend
