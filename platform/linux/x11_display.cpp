/*
 * Holds the process-wide X error handling, the X11Display connection and the window queries made
 * on it. X11ErrorTrap objects form a per-thread stack through current_trap and outer_. While any
 * trap lives on any thread, trap_handler is Xlib's error handler; it records the first error for
 * the innermost trap on the same display and passes other errors to the handler that was there
 * before. open_x11_display sets Xlib up once, opens the display and checks the screen format, then
 * wraps the connection. The window queries run under a trap and turn X errors into WinError
 * values.
 */
#include "platform/linux/x11_display.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace velto::platform::linux_backend {

namespace {

// Guards traps_installed and the swap of Xlib's global error handler, which traps on every thread
// share.
std::mutex handler_mutex;
int traps_installed = 0;
// Atomic because trap_handler reads it without taking handler_mutex.
std::atomic<XErrorHandler> previous_handler{nullptr};
// Per thread, so the handler looks only at the traps of the thread it runs on.
thread_local X11ErrorTrap* current_trap = nullptr;

std::once_flag threads_once;

// Xlib calls this first on an I/O error, whatever the connection, and by
// default ends the process there. Returning hands over to the connection's
// exit handler: ours marks the connection dead, the default one of other
// connections still ends the process as before.
int on_io_error(::Display*) { return 0; }

}  // namespace

// Registered per connection in the X11Display constructor, with that object as user_data; once
// this flag is set, io_error() reports the connection dead.
void on_io_error_exit(::Display*, void* user_data) { static_cast<X11Display*>(user_data)->io_error_.store(true); }

int trap_handler(::Display* display, XErrorEvent* event) {
  for (X11ErrorTrap* trap = current_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display) {
      // Later errors are dropped until caught() clears the first.
      if (!trap->error_) trap->error_ = *event;
      return 0;
    }
  }
  // Not a request of ours: whoever handled errors before us decides.
  if (const XErrorHandler previous = previous_handler.load()) return previous(display, event);
  return 0;
}

X11ErrorTrap::X11ErrorTrap(::Display* display) : display_(display), outer_(current_trap) {
  {
    std::lock_guard lock(handler_mutex);
    // Only the first live trap installs the handler and keeps the old one; the last one to end
    // restores it.
    if (traps_installed++ == 0) previous_handler.store(XSetErrorHandler(trap_handler));
  }
  current_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
  // Traps on one thread must end in reverse order of creation, as scoped objects do, or
  // current_trap would name a trap that is gone.
  current_trap = outer_;
  std::lock_guard lock(handler_mutex);
  if (--traps_installed == 0) XSetErrorHandler(previous_handler.exchange(nullptr));
}

std::optional<XErrorEvent> X11ErrorTrap::sync() {
  XSync(display_, False);
  return caught();
}

std::optional<XErrorEvent> X11ErrorTrap::caught() {
  auto error = error_;
  error_.reset();
  return error;
}

WinError x11_error(::Display* display, const XErrorEvent& error) {
  switch (error.error_code) {
    case BadWindow:
    case BadDrawable: return win32_error(win32::invalid_window_handle);
    case BadValue:
    case BadMatch: return win32_error(win32::invalid_parameter);
    case BadAlloc: return win32_error(win32::not_enough_memory);
    default: break;
  }
  char text[128] = {};
  XGetErrorText(display, error.error_code, text, sizeof text);
  return WinError::from_hresult(hresult::fail, fmt::format("X error {} ({}) in request {}.{}", error.error_code, text,
                                                           error.request_code, error.minor_code));
}

X11Display::X11Display(::Display* display, bool shm)
    : display_(display),
      root_(DefaultRootWindow(display)),
      visual_(DefaultVisual(display, DefaultScreen(display))),
      depth_(DefaultDepth(display, DefaultScreen(display))),
      shm_(shm),
      name_(DisplayString(display)) {
  XSetIOErrorExitHandler(display, on_io_error_exit, this);
}

X11Display::~X11Display() { XCloseDisplay(display_); }

std::expected<std::shared_ptr<X11Display>, base::Error> open_x11_display(const X11Options& options) {
  // Several threads may each hold a connection (capture, thumbnails, the window).
  std::call_once(threads_once, [] {
    XInitThreads();
    XSetIOErrorHandler(on_io_error);
  });
  const char* name = options.display ? options.display->c_str() : nullptr;
  ::Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    const char* shown = name != nullptr ? name : std::getenv("DISPLAY");
    return std::unexpected(
        base::Error(fmt::format("x11: cannot open display {}", shown != nullptr ? shown : "(DISPLAY unset)")));
  }
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  int bits_per_pixel = 0;
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
    for (int i = 0; i < count; ++i) {
      // The last listed format of the default depth gives the bits per pixel; if none matches, the
      // value stays 0 and fails the check below.
      if (formats[i].depth == depth) bits_per_pixel = formats[i].bits_per_pixel;
    }
    XFree(formats);
  }
  // Accepts only 32 bits per pixel, little-endian, with red, green and blue in the high to low
  // bytes of the low 24 bits; this lays the bytes out in memory as B, G, R, X.
  if (depth < 24 || bits_per_pixel != 32 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF || ImageByteOrder(display) != LSBFirst) {
    auto error = fmt::format("x11: unsupported screen format (depth {}, {} bits per pixel, masks {:06X} {:06X} {:06X})",
                             depth, bits_per_pixel, visual->red_mask, visual->green_mask, visual->blue_mask);
    XCloseDisplay(display);
    return std::unexpected(base::Error(std::move(error)));
  }
  const bool shm = options.use_shm && XShmQueryExtension(display) == True;
  return std::make_shared<X11Display>(display, shm);
}

bool x11_uses_shm(const X11Display& display) { return display.shm(); }

Rect rect_of(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy) {
  static constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  static constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  auto clamp = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, lo, hi)); };
  return Rect{clamp(x), clamp(y), clamp(x + cx), clamp(y + cy)};
}

std::expected<XWindowAttributes, WinError> x11_window_attributes(X11Display& x, ::Window window) {
  X11ErrorTrap trap(x.get());
  XWindowAttributes attributes{};
  const bool ok = XGetWindowAttributes(x.get(), window, &attributes) != 0;
  // XGetWindowAttributes waits for a reply, so any error is already in without a sync.
  const auto error = trap.caught();
  if (!ok || error) return std::unexpected(win32_error(win32::invalid_window_handle));
  return attributes;
}

std::expected<Rect, WinError> x11_window_rect(X11Display& x, ::Window window) {
  auto attributes = x11_window_attributes(x, window);
  if (!attributes) return std::unexpected(attributes.error());
  X11ErrorTrap trap(x.get());
  int left = 0, top = 0;
  ::Window child = 0;
  const bool ok = XTranslateCoordinates(x.get(), window, x.root(), 0, 0, &left, &top, &child) == True;
  if (const auto error = trap.caught()) return std::unexpected(x11_error(x.get(), *error));
  if (!ok) return std::unexpected(win32_error(win32::invalid_window_handle));
  const std::int64_t border = attributes->border_width;
  // The translated origin is the window's inside corner. Example: left 100, border 2 and width 50
  // give left 98 and right 152.
  return rect_of(left - border, top - border, attributes->width + 2 * border, attributes->height + 2 * border);
}

}  // namespace velto::platform::linux_backend
