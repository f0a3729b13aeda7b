#pragma once
// The platform services the screen capture, the target list and the
// thumbnails call, as one bundle chosen at start-up.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/d3d11.hpp"
#include "platform/dxgi.hpp"
#include "platform/dxgi_device_manager.hpp"
#include "platform/gdi.hpp"
#include "platform/monitors.hpp"
#include "platform/top_windows.hpp"

namespace velto::media {

struct DisplayServices {
  std::shared_ptr<platform::Dxgi> dxgi;
  std::shared_ptr<platform::D3d11> d3d11;
  std::shared_ptr<platform::MfDxgi> mf_dxgi;
  std::shared_ptr<platform::Monitors> monitors;
  std::shared_ptr<platform::TopWindows> windows;
  std::shared_ptr<platform::Gdi> gdi;
};

// The linux back end on the X display named `display` ($DISPLAY when
// absent): RandR monitors, XShm grabs and duplication, EWMH windows, the
// DRM devices' names, and a video processor that converts with this
// subsystem's converters. Fails with "x11: ..." when the display cannot be
// opened.
std::expected<DisplayServices, std::string> open_linux_display_services(
    const std::optional<std::string>& display = std::nullopt);

}  // namespace velto::media
