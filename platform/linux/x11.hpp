#pragma once
// The X11 back end of the screen services: GDI-style grabs, the monitor and
// window lists and desktop duplication of one X display. X11 types stay out
// of this header.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/dxgi.hpp"
#include "platform/gdi.hpp"
#include "platform/linux/drm_adapters.hpp"
#include "platform/monitors.hpp"
#include "platform/top_windows.hpp"

namespace velto::platform::linux_backend {

struct X11Options {
  std::optional<std::string> display;  // as in $DISPLAY; absent: $DISPLAY
  bool use_shm = true;                 // MIT-SHM when the server offers it, else plain XGetImage
};

// One connection to an X server; every call on it is serialised.
class X11Display;

// Opens the display. Fails with "x11: ..." when it cannot be opened or its
// pixels are not 32-bit B, G, R, X (the only layout the grabs hand out).
std::expected<std::shared_ptr<X11Display>, base::Error> open_x11_display(const X11Options& options = {});

// True when grabs on this display go through shared memory.
bool x11_uses_shm(const X11Display& display);

// GetDC of the root window is the whole screen; a window handle is an X window id.
std::shared_ptr<Gdi> make_x11_gdi(std::shared_ptr<X11Display> display);
// The monitors of RandR 1.5, or the whole screen as one primary monitor without it.
std::shared_ptr<Monitors> make_x11_monitors(std::shared_ptr<X11Display> display);
// The DRM devices as adapters, then a software rasteriser; the first holds
// the RandR monitors as outputs, duplicated with XShm grabs of their
// rectangles when XDamage reports a change (devices: platform/cpu_d3d11.hpp).
std::shared_ptr<Dxgi> make_x11_dxgi(std::shared_ptr<X11Display> display, DrmOptions drm = {});
// The windows of the window manager (EWMH), or the root's children without one.
std::shared_ptr<TopWindows> make_x11_top_windows(std::shared_ptr<X11Display> display);

}  // namespace velto::platform::linux_backend
