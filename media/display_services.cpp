/*
 * Builds the linux DisplayServices bundle from one open X11 connection. The DXGI, monitor, window
 * and GDI services are each made from that connection. The D3D11 device and the DXGI manager are
 * CPU ones, and the device is handed the bgra_to_nv12_pitched converter.
 */
#include "media/display_services.hpp"

#include "media/convert.hpp"
#include "platform/cpu_d3d11.hpp"
#include "platform/linux/x11.hpp"

namespace velto::media {

std::expected<DisplayServices, std::string> open_linux_display_services(const std::optional<std::string>& display) {
  namespace lx = platform::linux_backend;
  auto x = lx::open_x11_display(lx::X11Options{display, true});
  // Only the X11 error's message is kept, so callers get a plain string error.
  if (!x) return std::unexpected(x.error().message());
  return DisplayServices{
      lx::make_x11_dxgi(*x),
      std::make_shared<platform::CpuD3d11>(&bgra_to_nv12_pitched),
      std::make_shared<platform::CpuMfDxgi>(),
      lx::make_x11_monitors(*x),
      lx::make_x11_top_windows(*x),
      lx::make_x11_gdi(*x),
  };
}

}  // namespace velto::media
