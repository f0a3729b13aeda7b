#pragma once
// The monitors of the desktop, as EnumDisplayMonitors and GetMonitorInfoW
// report them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "platform/win_error.hpp"
#include "platform/win_types.hpp"

namespace velto::platform {

inline constexpr std::uint32_t monitorinfof_primary = 1;

// MONITORINFO (cbSize 40).
struct MonitorInfo {
  Rect monitor;  // rcMonitor
  Rect work;     // rcWork
  std::uint32_t flags = 0;
};

// What MonitorFromWindow and MonitorFromRect answer for an area on no monitor.
enum class MonitorDefault : std::uint32_t {
  ToNull = 0,
  ToPrimary = 1,
  ToNearest = 2,
};

struct MonitorArea {
  MonitorHandle handle;
  Rect rect;
  bool primary = false;
};

// MonitorFromRect over `monitors` (in enumeration order): the monitor with
// the largest part of `area` (the first of equal ones); for an area on
// none, the nearest, the primary one or none as `fallback` says.
std::optional<MonitorHandle> monitor_from_rect(const Rect& area, std::span<const MonitorArea> monitors,
                                               MonitorDefault fallback);

class Monitors {
 public:
  virtual ~Monitors() = default;

  // EnumDisplayMonitors over the whole desktop (no device context, no clip
  // rectangle): calls `proc` on the calling thread for every monitor in the
  // system's order until it returns false. The handles stay valid while the
  // monitor is connected. Returns false when the enumeration failed.
  virtual bool enum_display_monitors(const std::function<bool(MonitorHandle)>& proc) = 0;

  // GetMonitorInfoW.
  virtual std::expected<MonitorInfo, WinError> get_monitor_info(MonitorHandle monitor) = 0;
};

}  // namespace velto::platform
