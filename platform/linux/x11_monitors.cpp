// Monitors of an X display from RandR 1.5. A monitor's handle is its RandR
// name atom, which stays the same while the monitor is connected. A server
// without RandR 1.5 shows its whole screen as one primary monitor.

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <vector>

#include "platform/linux/x11_display.hpp"

namespace velto::platform::linux_backend {

namespace {

constexpr std::uint64_t whole_screen_handle = 1;

class X11Monitors final : public Monitors {
 public:
  explicit X11Monitors(std::shared_ptr<X11Display> x) : x_(std::move(x)) {}

  bool enum_display_monitors(const std::function<bool(MonitorHandle)>& proc) override {
    std::optional<std::vector<X11Monitor>> monitors;
    {
      std::lock_guard lock(x_->mutex());
      monitors = x11_monitor_list(*x_);
    }
    if (!monitors) return false;
    // The callback runs without the connection's lock: it calls back in.
    for (const auto& m : *monitors) {
      if (!proc(m.handle)) break;
    }
    return true;
  }

  std::expected<MonitorInfo, WinError> get_monitor_info(MonitorHandle monitor) override {
    std::lock_guard lock(x_->mutex());
    if (const auto monitors = x11_monitor_list(*x_)) {
      for (const auto& m : *monitors) {
        if (m.handle == monitor) return MonitorInfo{m.rect, m.rect, m.primary ? monitorinfof_primary : 0};
      }
    }
    return std::unexpected(win32_error(win32::invalid_monitor_handle));
  }

 private:
  std::shared_ptr<X11Display> x_;
};

}  // namespace

std::optional<std::vector<X11Monitor>> x11_monitor_list(X11Display& x) {
  ::Display* d = x.get();
  X11ErrorTrap trap(d);
  std::vector<X11Monitor> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event_base, &error_base) == True && XRRQueryVersion(d, &major, &minor) != 0 &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(d, x.root(), True, &count)) {
      for (int i = 0; i < count; ++i) {
        const auto& m = monitors[i];
        out.push_back(X11Monitor{MonitorHandle{static_cast<std::uint64_t>(m.name)},
                                 Rect{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0});
      }
      XRRFreeMonitors(monitors);
    }
  }
  // Windows always has a primary monitor; X has none until one is chosen
  // (Xvfb, many plain set-ups). The first one stands in, so that the
  // picker still offers "Principal".
  if (!out.empty() && std::ranges::none_of(out, &X11Monitor::primary)) out.front().primary = true;
  if (out.empty()) {
    XWindowAttributes root{};
    if (XGetWindowAttributes(d, x.root(), &root) == 0) return std::nullopt;
    out.push_back(X11Monitor{MonitorHandle{whole_screen_handle}, Rect{0, 0, root.width, root.height}, true});
  }
  if (trap.caught() || x.io_error()) return std::nullopt;
  return out;
}

std::shared_ptr<Monitors> make_x11_monitors(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11Monitors>(std::move(display));
}

}  // namespace velto::platform::linux_backend
