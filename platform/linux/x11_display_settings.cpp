// The mode of the primary output's CRTC (or of the first output that has
// one), with its refresh rate from the mode's pixel clock and totals. A
// server without RandR answers with the screen's size and no refresh rate,
// which the system reads as the hardware's default.

#include "platform/linux/x11_display_settings.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>

namespace velto::platform::linux_backend {
namespace {

struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};

std::uint32_t refresh_of(const XRRModeInfo& mode) {
  // The product is computed in double so it cannot overflow. Example: a 148,500,000 Hz clock over
  // 2,200 × 1,125 gives 60.
  const double totals = static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal);
  // A zero clock or zero totals gives 0, the same as no known rate.
  if (mode.dotClock == 0 || totals == 0) return 0;
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(mode.dotClock) / totals));
}

bool crtc_mode(::Display* d, ::Window root, DevMode& out) {
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base) != True) return false;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return false;
  bool found = false;
  // This is 0 when no output is set as primary; then only the loop below runs.
  const RROutput primary = XRRGetOutputPrimary(d, root);
  auto try_output = [&](RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(d, res, output);
    if (info == nullptr) return;
    // Only a connected output driving a CRTC counts, and a CRTC of zero size is passed over too.
    if (info->crtc != 0 && info->connection == RR_Connected) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
        if (crtc->width > 0 && crtc->height > 0) {
          out.pels_width = crtc->width;
          out.pels_height = crtc->height;
          out.display_frequency = 0;
          // When the CRTC's mode is not in the list, the rate stays 0.
          for (int i = 0; i < res->nmode; ++i) {
            if (res->modes[i].id == crtc->mode) out.display_frequency = refresh_of(res->modes[i]);
          }
          found = true;
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
  };
  if (primary != 0) try_output(primary);
  // Goes through the outputs in the server's order and stops at the first one that yields a size.
  for (int i = 0; !found && i < res->noutput; ++i) try_output(res->outputs[i]);
  XRRFreeScreenResources(res);
  return found;
}

class X11DisplaySettings final : public DisplaySettings {
 public:
  explicit X11DisplaySettings(std::optional<std::string> display) : display_(std::move(display)) {}

  bool enum_display_settings_current(DevMode& mode) override {
    // A DevMode whose size field is not devmodew_size is refused and left untouched.
    if (mode.size != devmodew_size) return false;
    // Each call opens a new connection, and DisplayCloser closes it on every return path.
    std::unique_ptr<::Display, DisplayCloser> d(XOpenDisplay(display_ ? display_->c_str() : nullptr));
    if (!d) return false;
    const ::Window root = DefaultRootWindow(d.get());
    if (crtc_mode(d.get(), root, mode)) return true;
    const int screen = DefaultScreen(d.get());
    // Also reached when RandR is present but no connected output has a usable CRTC.
    mode.pels_width = static_cast<std::uint32_t>(DisplayWidth(d.get(), screen));
    mode.pels_height = static_cast<std::uint32_t>(DisplayHeight(d.get(), screen));
    mode.display_frequency = 0;
    return true;
  }

 private:
  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<DisplaySettings> make_x11_display_settings(std::optional<std::string> display) {
  return std::make_shared<X11DisplaySettings>(std::move(display));
}

}  // namespace velto::platform::linux_backend
