// Monitors of an X display from RandR 1.5. A monitor's handle is its RandR
// name atom, which stays the same while the monitor is connected. A server
// without RandR 1.5 shows its whole screen as one primary monitor.

#include <X11/extensions/Xrandr.h>

#include <vector>

#include "platform/linux/x11_display.hpp"

namespace velto::platform::linux_backend {

namespace {

constexpr std::uint64_t whole_screen_handle = 1;

struct Entry {
  MonitorHandle handle;
  MonitorInfo info;
};

class X11Monitors final : public Monitors {
 public:
  explicit X11Monitors(std::shared_ptr<X11Display> x) : x_(std::move(x)) {}

  bool enum_display_monitors(const std::function<bool(MonitorHandle)>& proc) override {
    const auto entries = snapshot();
    if (!entries) return false;
    // The callback runs without the connection's lock: it calls back in.
    for (const auto& entry : *entries) {
      if (!proc(entry.handle)) break;
    }
    return true;
  }

  std::expected<MonitorInfo, WinError> get_monitor_info(MonitorHandle monitor) override {
    const auto entries = snapshot();
    if (entries) {
      for (const auto& entry : *entries) {
        if (entry.handle == monitor) return entry.info;
      }
    }
    return std::unexpected(win32_error(win32::invalid_monitor_handle));
  }

 private:
  std::optional<std::vector<Entry>> snapshot() {
    std::lock_guard lock(x_->mutex());
    ::Display* d = x_->get();
    X11ErrorTrap trap(d);
    std::vector<Entry> out;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &event_base, &error_base) == True && XRRQueryVersion(d, &major, &minor) != 0 &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int count = 0;
      if (XRRMonitorInfo* monitors = XRRGetMonitors(d, x_->root(), True, &count)) {
        for (int i = 0; i < count; ++i) {
          const auto& m = monitors[i];
          const Rect rect{m.x, m.y, m.x + m.width, m.y + m.height};
          out.push_back(Entry{MonitorHandle{static_cast<std::uint64_t>(m.name)},
                              MonitorInfo{rect, rect, m.primary ? monitorinfof_primary : 0}});
        }
        XRRFreeMonitors(monitors);
      }
    }
    if (out.empty()) {
      XWindowAttributes root{};
      if (XGetWindowAttributes(d, x_->root(), &root) == 0) return std::nullopt;
      const Rect rect{0, 0, root.width, root.height};
      out.push_back(Entry{MonitorHandle{whole_screen_handle}, MonitorInfo{rect, rect, monitorinfof_primary}});
    }
    if (trap.sync()) return std::nullopt;
    return out;
  }

  std::shared_ptr<X11Display> x_;
};

}  // namespace

std::shared_ptr<Monitors> make_x11_monitors(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11Monitors>(std::move(display));
}

}  // namespace velto::platform::linux_backend
