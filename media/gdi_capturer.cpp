/*
 * Grabs a monitor, or the screen area under a window, with GDI into one DIB section owned by the
 * capturer. create acquires the screen DC, a memory DC and the section in that order, undoing the
 * earlier steps on any failure. release undoes them in reverse and is keyed on pixels_, which a
 * move clears on the source side. grab dispatches by target kind, copying one-to-one when the
 * source matches the encode size and stretching otherwise. Every call returns a span over the same
 * pixel memory, and monitor rectangles are looked up once per index and cached.
 */
#include "media/gdi_capturer.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace velto::media {

namespace {

// right − left (or bottom − top) without overflow, raised to 2 when below 3.
std::int32_t side(std::int32_t from, std::int32_t to) {
  // Widened to 64 bits because the difference of two int32 coordinates can overflow; for example,
  // 100 to 101 gives 1, raised to 2, and a reversed or empty span also gives 2.
  const std::int64_t d = std::int64_t{to} - from;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(d, 2, std::numeric_limits<std::int32_t>::max()));
}

MediaError call_failed(std::string_view call, const platform::WinError& error) {
  // Puts the failing call's name ahead of its error, as in "GetDC: <error>".
  return MediaError::message(fmt::format("{}: {}", call, error));
}

}  // namespace

bool push_monitor_rect(platform::Monitors& monitors, platform::MonitorHandle monitor,
                       std::vector<platform::Rect>& rects) {
  if (auto info = monitors.get_monitor_info(monitor)) rects.push_back(info->monitor);
  return true;
}

std::expected<GdiCapturer, MediaError> GdiCapturer::create(std::shared_ptr<platform::Gdi> gdi,
                                                           std::shared_ptr<platform::Monitors> monitors,
                                                           std::uint32_t width, std::uint32_t height) {
  // A bitmap without pixels has nothing to grab into, and every later
  // division by its size would be by zero.
  if (width == 0 || height == 0) {
    return std::unexpected(MediaError::message(fmt::format("gdi capture size {}x{} is empty", width, height)));
  }
  // width_ and height_ are stored as int32 and height is negated for the header, so each side must
  // fit int32.
  constexpr auto max_side = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (width > max_side || height > max_side) {
    return std::unexpected(MediaError::message(fmt::format("gdi capture size {}x{} is too large", width, height)));
  }
  GdiCapturer c;
  c.gdi_ = std::move(gdi);
  c.monitors_ = std::move(monitors);
  c.width_ = static_cast<std::int32_t>(width);
  c.height_ = static_cast<std::int32_t>(height);

  // A null window asks for the whole screen's DC, which is released with a null window too.
  auto screen = c.gdi_->get_dc(std::nullopt);
  if (!screen) return std::unexpected(call_failed("GetDC", screen.error()));
  c.screen_dc_ = *screen;
  auto memory = c.gdi_->create_compatible_dc(c.screen_dc_);
  // Each failure path frees exactly what was acquired before it and clears those handles; pixels_
  // is still null, so the destructor's release then does nothing.
  if (!memory) {
    c.gdi_->release_dc(std::nullopt, c.screen_dc_);
    c.screen_dc_ = {};
    return std::unexpected(call_failed("CreateCompatibleDC", memory.error()));
  }
  c.memory_dc_ = *memory;
  // Set once, so every later stretch_blt into the memory DC uses this mode.
  c.gdi_->set_stretch_blt_mode(c.memory_dc_, platform::StretchMode::ColorOnColor);

  platform::BitmapInfoHeader header;
  header.width = c.width_;
  header.height = -c.height_;  // rows top first
  header.planes = 1;
  // Thirty-two bits per pixel with BI_RGB gives rows of width·4 bytes with no padding, which is
  // what pixels() assumes.
  header.bit_count = 32;
  header.compression = platform::bi_rgb;
  auto dib = c.gdi_->create_dib_section(c.memory_dc_, header, platform::DibUsage::RgbColors);
  // A section that reports success but has no pixel memory also fails, since pixels_ doubles as
  // the capturer's live marker.
  if (!dib || dib->bits == nullptr) {
    if (dib) c.gdi_->delete_object(dib->bitmap);
    c.gdi_->delete_dc(c.memory_dc_);
    c.gdi_->release_dc(std::nullopt, c.screen_dc_);
    c.memory_dc_ = {};
    c.screen_dc_ = {};
    if (!dib) return std::unexpected(call_failed("CreateDIBSection", dib.error()));
    return std::unexpected(MediaError::message("CreateDIBSection: no pixel memory"));
  }
  c.dib_ = dib->bitmap;
  c.pixels_ = dib->bits;
  auto previous = c.gdi_->select_object(c.memory_dc_, c.dib_);
  if (!previous) {
    // Without the section selected every grab would draw elsewhere.
    c.gdi_->delete_object(c.dib_);
    c.gdi_->delete_dc(c.memory_dc_);
    c.gdi_->release_dc(std::nullopt, c.screen_dc_);
    c.dib_ = {};
    c.memory_dc_ = {};
    c.screen_dc_ = {};
    c.pixels_ = nullptr;
    return std::unexpected(call_failed("SelectObject", previous.error()));
  }
  // The object the section displaced is kept so that release can select it back before deleting
  // the section.
  c.previous_object_ = *previous;
  return c;
}

// Delegates to move assignment; the members start as their defaults, so the release inside finds
// pixels_ null and frees nothing.
GdiCapturer::GdiCapturer(GdiCapturer&& other) noexcept { *this = std::move(other); }

GdiCapturer& GdiCapturer::operator=(GdiCapturer&& other) noexcept {
  // Self-move is skipped, as release would otherwise free the handles being kept.
  if (this != &other) {
    release();
    gdi_ = std::move(other.gdi_);
    monitors_ = std::move(other.monitors_);
    cached_monitor_ = other.cached_monitor_;
    // Handles and pixels_ are exchanged for empty values so the source's destructor does not
    // release them a second time.
    screen_dc_ = std::exchange(other.screen_dc_, {});
    memory_dc_ = std::exchange(other.memory_dc_, {});
    dib_ = std::exchange(other.dib_, {});
    previous_object_ = std::exchange(other.previous_object_, {});
    pixels_ = std::exchange(other.pixels_, nullptr);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

void GdiCapturer::release() {
  // pixels_ is null after a failed create, a move-out or an earlier release, so release runs its
  // steps at most once.
  if (!gdi_ || pixels_ == nullptr) return;
  gdi_->select_object(memory_dc_, previous_object_);
  gdi_->delete_object(dib_);
  gdi_->delete_dc(memory_dc_);
  gdi_->release_dc(std::nullopt, screen_dc_);
  pixels_ = nullptr;
}

std::span<const std::uint8_t> GdiCapturer::pixels() const {
  // Rows are width_·4 bytes with no padding; for example, 1920×1080 gives 8'294'400 bytes.
  return {pixels_, static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4};
}

std::optional<std::span<const std::uint8_t>> GdiCapturer::grab(const CaptureTarget& target) {
  // A released or moved-from capturer grabs nothing.
  if (pixels_ == nullptr) return std::nullopt;
  if (const auto* window = target.window()) return grab_window(window->handle);
  if (const auto* monitor = target.monitor()) return grab_monitor(monitor->index);
  // Any other target kind gives nothing.
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> GdiCapturer::grab_window(platform::WindowHandle window) {
  auto rect = gdi_->get_window_rect(window);
  if (!rect) return std::nullopt;
  // Sides pass through side(), so an empty or inverted window rectangle still gives a 2×2 source.
  const std::int32_t ww = side(rect->left, rect->right);
  const std::int32_t wh = side(rect->top, rect->bottom);
  // Only an exact size match takes the unscaled path: a 1280×720 window into a 1280×720 capturer
  // uses bit_blt, while a 1281×720 one is stretched.
  if (ww == width_ && wh == height_) {
    // What the screen shows at the window's place; the window draws itself
    // only when that copy fails.
    if (!gdi_->bit_blt(memory_dc_, 0, 0, ww, wh, screen_dc_, rect->left, rect->top, platform::RasterOp::SrcCopy) &&
        !gdi_->print_window(window, memory_dc_, platform::pw_renderfullcontent)) {
      return std::nullopt;
    }
  } else if (!gdi_->stretch_blt(memory_dc_, 0, 0, width_, height_, screen_dc_, rect->left, rect->top, ww, wh,
                                platform::RasterOp::SrcCopy)) {
    return std::nullopt;
  }
  return pixels();
}

std::optional<std::span<const std::uint8_t>> GdiCapturer::grab_monitor(std::uint32_t index) {
  // Monitors are enumerated again only when a different index is asked for; a monitor that moves
  // or resizes under the same index keeps its cached rectangle.
  if (!cached_monitor_ || cached_monitor_->index != index) {
    std::vector<platform::Rect> rects;
    monitors_->enum_display_monitors(
        [&](platform::MonitorHandle monitor) { return push_monitor_rect(*monitors_, monitor, rects); });
    // The index counts monitors in enumeration order after unreadable ones were dropped, so index
    // 2 needs at least 3 rectangles; the sum is done in size_t so it cannot wrap, and nothing is
    // cached on failure.
    if (rects.size() < std::size_t{index} + 1) return std::nullopt;
    const auto& r = rects[index];
    cached_monitor_ = CachedMonitor{index, r.left, r.top, side(r.left, r.right), side(r.top, r.bottom)};
  }
  const auto& m = *cached_monitor_;
  // As for windows, differing sides stretch into the whole bitmap and equal sides copy one-to-one.
  if (m.width != width_ || m.height != height_) {
    if (!gdi_->stretch_blt(memory_dc_, 0, 0, width_, height_, screen_dc_, m.left, m.top, m.width, m.height,
                           platform::RasterOp::SrcCopy)) {
      return std::nullopt;
    }
  } else if (!gdi_->bit_blt(memory_dc_, 0, 0, m.width, m.height, screen_dc_, m.left, m.top,
                            platform::RasterOp::SrcCopy)) {
    return std::nullopt;
  }
  return pixels();
}

}  // namespace velto::media
