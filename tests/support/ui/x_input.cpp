/*
 * Fakes pointer and keyboard input on an X display through the XTEST extension, and finds a
 * top-level window by its name. One connection, opened by the constructor and closed by the
 * destructor, serves every call, and each input call flushes so the server gets the event at once
 * rather than when Xlib's buffer fills. The file also compiles the stb image writer privately, for
 * the PNG helper at its end.
 */
#include "tests/support/ui/x_input.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace velto::test {

struct XInput::Impl {
  Display* d = nullptr;
};

// Construction throws runtime_error when the display can't be opened or the server lacks XTEST, so
// a built object can always send fake events.
XInput::XInput(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->d = XOpenDisplay(display.c_str());
  if (impl_->d == nullptr) throw std::runtime_error("cannot open display " + display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl_->d, &event, &error, &major, &minor)) throw std::runtime_error("no XTEST");
}

XInput::~XInput() { XCloseDisplay(impl_->d); }

void XInput::move(int x, int y) {
  // Coordinates are absolute on the default screen; CurrentTime sends the event with no delay.
  XTestFakeMotionEvent(impl_->d, DefaultScreen(impl_->d), x, y, CurrentTime);
  XFlush(impl_->d);
}

void XInput::press() {
  // Button 1 is the left button; True presses it and False releases it.
  XTestFakeButtonEvent(impl_->d, 1, True, CurrentTime);
  XFlush(impl_->d);
}

void XInput::release() {
  XTestFakeButtonEvent(impl_->d, 1, False, CurrentTime);
  XFlush(impl_->d);
}

void XInput::click(int x, int y) {
  move(x, y);
  press();
  release();
}

void XInput::key(const char* keysym, bool down) {
  // The keysym name is turned into a keycode of the server's current keyboard mapping.
  const KeyCode code = XKeysymToKeycode(impl_->d, XStringToKeysym(keysym));
  XTestFakeKeyEvent(impl_->d, code, down ? True : False, CurrentTime);
  XFlush(impl_->d);
}

void XInput::ctrl(const char* letter) {
  // Control goes down before the letter and up after it, so the server sees the letter typed with
  // Control held.
  key("Control_L", true);
  key(letter, true);
  key(letter, false);
  key("Control_L", false);
}

XInput::WindowFacts XInput::window_named(const std::string& name) {
  WindowFacts facts;
  // Only the root's direct children are searched and the first with the exact name wins; when the
  // query fails or nothing matches, the facts come back with an empty name.
  Window root = DefaultRootWindow(impl_->d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(impl_->d, root, &root, &parent, &children, &count) == 0) return facts;
  for (unsigned i = 0; i < count; ++i) {
    char* window_name = nullptr;
    // Children without a WM_NAME are skipped.
    if (XFetchName(impl_->d, children[i], &window_name) != 0 && window_name != nullptr) {
      const std::string n = window_name;
      XFree(window_name);
      if (n != name) continue;
      facts.name = n;
      XClassHint hint{};
      if (XGetClassHint(impl_->d, children[i], &hint) != 0) {
        facts.instance = hint.res_name != nullptr ? hint.res_name : "";
        facts.klass = hint.res_class != nullptr ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      XWindowAttributes a{};
      // x and y are relative to the parent, which here is the root window.
      XGetWindowAttributes(impl_->d, children[i], &a);
      facts.x = a.x;
      facts.y = a.y;
      facts.width = a.width;
      facts.height = a.height;
      break;
    }
  }
  // The child list is freed on both the break and the full loop.
  XFree(children);
  return facts;
}

bool write_png(const std::string& path, int width, int height, const std::uint8_t* rgba) {
  // Four bytes per pixel with rows packed back to back, so the stride is width times 4; stb
  // returns 0 on failure.
  return stbi_write_png(path.c_str(), width, height, 4, rgba, width * 4) != 0;
}

}  // namespace velto::test
