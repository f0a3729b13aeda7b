#pragma once
// Small value types that several platform services share.

#include <compare>
#include <cstdint>

namespace velto::platform {

// A rectangle in screen coordinates, right and bottom exclusive (RECT).
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A top-level window (HWND), 64 bits wide as the system hands it out.
struct WindowHandle {
  std::uint64_t value = 0;
  friend auto operator<=>(const WindowHandle&, const WindowHandle&) = default;
};

// A monitor as the monitor enumeration reports it (HMONITOR).
struct MonitorHandle {
  std::uint64_t value = 0;
  friend auto operator<=>(const MonitorHandle&, const MonitorHandle&) = default;
};

}  // namespace velto::platform
