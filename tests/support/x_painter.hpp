#pragma once
// A test's own X client: paints the root window and makes top-level windows
// of known colours and properties. Header-only; include it after every other
// header, as Xlib's macros (None, Bool, Status) would clash with them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto::test {

struct XWindowOptions {
  std::string title{};
  std::optional<std::uint32_t> pid{};  // _NET_WM_PID; without it the window is the test's own
  bool mapped = true;
  bool utility = false;  // _NET_WM_WINDOW_TYPE_UTILITY
  bool override_redirect = false;
};

class XPainter {
 public:
  explicit XPainter(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + name);
    root_ = DefaultRootWindow(display_);
    gc_ = XCreateGC(display_, root_, 0, nullptr);
  }
  ~XPainter() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  void fill(int x, int y, unsigned w, unsigned h, std::uint32_t color) {
    XSetForeground(display_, gc_, color);
    XFillRectangle(display_, root_, gc_, x, y, w, h);
    XSync(display_, False);
  }

  // A top-level window of one colour; without a window manager it shows at once.
  Window window(int x, int y, unsigned w, unsigned h, std::uint32_t color, const XWindowOptions& o = {}) {
    XSetWindowAttributes a{};
    a.background_pixel = color;
    a.override_redirect = o.override_redirect ? True : False;
    const Window win = XCreateWindow(display_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWBackPixel | CWOverrideRedirect, &a);
    if (!o.title.empty()) {
      XChangeProperty(display_, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(o.title.data()), static_cast<int>(o.title.size()));
    }
    if (o.pid) {
      const long pid = *o.pid;
      XChangeProperty(display_, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (o.utility) {
      const long type = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_UTILITY"));
      XChangeProperty(display_, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (o.mapped) XMapWindow(display_, win);
    XSync(display_, False);
    return win;
  }
  void move(Window w, int x, int y) {
    XMoveWindow(display_, w, x, y);
    XSync(display_, False);
  }
  void unmap(Window w) {
    XUnmapWindow(display_, w);
    XSync(display_, False);
  }
  void map(Window w) {
    XMapWindow(display_, w);
    XSync(display_, False);
  }
  void destroy(Window w) {
    XDestroyWindow(display_, w);
    XSync(display_, False);
  }
  void repaint(Window w, std::uint32_t color) {
    XSetWindowBackground(display_, w, color);
    XClearWindow(display_, w);
    XSync(display_, False);
  }
  // What a window manager publishes: the client list on the root window.
  void set_client_list(const std::vector<Window>& windows) {
    std::vector<long> ids(windows.begin(), windows.end());
    XChangeProperty(display_, root_, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSync(display_, False);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }
  Display* display_;
  Window root_;
  GC gc_;
};

}  // namespace velto::test
