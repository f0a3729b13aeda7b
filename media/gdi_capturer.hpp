#pragma once
// The fallback grabber: copies a monitor, or the screen area under a
// window, into a 32-bit top-down bitmap of the encode size with GDI,
// stretching (COLORONCOLOR) when the source has another size. Made, used
// and released on one thread; every grab overwrites the same pixels.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/video.hpp"
#include "platform/gdi.hpp"
#include "platform/monitors.hpp"

namespace velto::media {

// The callback given to EnumDisplayMonitors: appends the monitor's rcMonitor
// to `rects` when GetMonitorInfoW succeeds (a monitor that cannot be read is
// left out, and the ones after it move up one index). Always goes on.
bool push_monitor_rect(platform::Monitors& monitors, platform::MonitorHandle monitor,
                       std::vector<platform::Rect>& rects);

class GdiCapturer {
 public:
  // The screen device context, a compatible memory one (COLORONCOLOR) and a
  // DIB section of width × height selected into it. Fails with the call
  // that failed and its error; an empty or oversized size fails before any
  // call is made.
  static std::expected<GdiCapturer, MediaError> create(std::shared_ptr<platform::Gdi> gdi,
                                                       std::shared_ptr<platform::Monitors> monitors,
                                                       std::uint32_t width, std::uint32_t height);

  GdiCapturer(GdiCapturer&& other) noexcept;
  GdiCapturer& operator=(GdiCapturer&& other) noexcept;
  GdiCapturer(const GdiCapturer&) = delete;
  GdiCapturer& operator=(const GdiCapturer&) = delete;
  ~GdiCapturer() { release(); }

  // The picture, width·height·4 bytes (B, G, R, X), valid until the next grab
  // or the release; none when nothing could be copied, and always for the
  // test pattern. Failures are not reported further.
  std::optional<std::span<const std::uint8_t>> grab(const CaptureTarget& target);

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

 private:
  struct CachedMonitor {
    std::uint32_t index = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  GdiCapturer() = default;
  std::optional<std::span<const std::uint8_t>> grab_window(platform::WindowHandle window);
  std::optional<std::span<const std::uint8_t>> grab_monitor(std::uint32_t index);
  std::span<const std::uint8_t> pixels() const;
  // Selects the previous object back, deletes the bitmap and the memory
  // device context and releases the screen's, in that order.
  void release();

  std::shared_ptr<platform::Gdi> gdi_;
  std::shared_ptr<platform::Monitors> monitors_;
  std::optional<CachedMonitor> cached_monitor_;
  platform::Hdc screen_dc_;
  platform::Hdc memory_dc_;
  platform::GdiObject dib_;
  platform::GdiObject previous_object_;
  std::uint8_t* pixels_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
};

}  // namespace velto::media
