#pragma once
// The pointer and the keyboard of an X display, driven through XTEST as a
// person would: the events go through the server to the focused window.

#include <memory>
#include <string>

#include "app/ui/kit/color.hpp"

namespace velto::test {

class XInput {
 public:
  explicit XInput(const std::string& display);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  void move(int x, int y);
  void press();
  void release();
  void click(int x, int y);
  // A key by its keysym name ("q", "Control_L"), down or up.
  void key(const char* keysym, bool down);
  // Holds Control and types `letter`.
  void ctrl(const char* letter);

  // The name and WM_CLASS of the top-level window at the pointer's screen
  // position, and its geometry.
  struct WindowFacts {
    std::string name;
    std::string instance;
    std::string klass;
    int x = 0, y = 0, width = 0, height = 0;
  };
  WindowFacts window_named(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes RGBA pixels as a PNG file (for people to look at); false on failure.
bool write_png(const std::string& path, int width, int height, const std::uint8_t* rgba);

}  // namespace velto::test
