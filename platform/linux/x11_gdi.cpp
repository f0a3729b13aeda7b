// GDI-style grabs over X11. The screen device context is the root window,
// a window's is the X window; a DIB section lives in a shared-memory
// segment the server writes into, so a full-size grab of the screen lands
// in the section's pixels with no copy of ours (XShmGetImage). Without
// shared memory the grabs go through XGetImage and one copy.

#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/gdi_objects.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_shm.hpp"
#include "platform/pixel_copy.hpp"

namespace velto::platform::linux_backend {

namespace {

// A generic failure HRESULT carrying a readable description.
WinError fail(std::string description) { return WinError::from_hresult(hresult::fail, std::move(description)); }

// A zero or negative width or height is empty, as in {5,0,5,10}.
bool empty(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }
// The bounds are inclusive, so a rectangle equal to `outer` is contained.
bool contains(const Rect& outer, const Rect& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// A section's pixels: a segment the server can write into, or, without
// shared memory, a buffer of ours.
struct SectionPixels {
  // Only one storage is used: shm when it is set, otherwise heap.
  std::unique_ptr<ShmImage> shm;
  std::vector<std::uint8_t> heap;

  std::uint8_t* data() { return shm ? shm->pixels() : heap.data(); }
  const std::uint8_t* data() const { return shm ? shm->pixels() : heap.data(); }
};

// Pixels fetched from the server for one transfer.
struct Fetched {
  SourcePixels pixels;
  // Set only on the XGetImage path. Copying is deleted so the image is destroyed exactly once.
  XImage* owned = nullptr;  // from XGetImage
  Fetched() = default;
  Fetched(const Fetched&) = delete;
  Fetched& operator=(const Fetched&) = delete;
  ~Fetched() {
    if (owned != nullptr) XDestroyImage(owned);
  }
};

// Every entry point takes the connection's lock before it touches the object table or the server.
class X11Gdi final : public Gdi {
 public:
  explicit X11Gdi(std::shared_ptr<X11Display> x) : x_(std::move(x)) {}
  // The table and the scratch segment are released under the same lock that guards every other use
  // of them.
  ~X11Gdi() override {
    std::lock_guard lock(x_->mutex());
    objects_.clear();
    scratch_.reset();
  }

  // A window handle is checked with the server first, so a bad window fails here instead of at the
  // first blit.
  std::expected<Hdc, WinError> get_dc(std::optional<WindowHandle> window) override {
    std::lock_guard lock(x_->mutex());
    if (window) {
      auto attributes = window_attributes(*window);
      if (!attributes) return std::unexpected(attributes.error());
    }
    return objects_.add_screen_dc(window);
  }

  bool release_dc(std::optional<WindowHandle> window, Hdc dc) override {
    std::lock_guard lock(x_->mutex());
    return objects_.release_dc(window, dc);
  }

  std::expected<Hdc, WinError> create_compatible_dc(Hdc dc) override {
    std::lock_guard lock(x_->mutex());
    SectionPixels stock;
    // A compatible DC starts with four zero bytes of heap storage, room for one 32-bit pixel.
    stock.heap.assign(4, 0);
    return objects_.create_compatible_dc(dc, std::move(stock));
  }

  bool delete_dc(Hdc dc) override {
    std::lock_guard lock(x_->mutex());
    return objects_.delete_dc(dc);
  }

  std::expected<StretchMode, WinError> set_stretch_blt_mode(Hdc dc, StretchMode mode) override {
    std::lock_guard lock(x_->mutex());
    return objects_.set_stretch_blt_mode(dc, mode);
  }

  std::expected<DibSection, WinError> create_dib_section(Hdc dc, const BitmapInfoHeader& h, DibUsage usage) override {
    std::lock_guard lock(x_->mutex());
    if (!objects_.contains(dc)) return std::unexpected(win32_error(win32::invalid_handle));
    if (usage != DibUsage::RgbColors) return std::unexpected(win32_error(win32::invalid_parameter));
    // The row count comes from the header, and its errors are passed on unchanged.
    const auto rows = dib_section_rows(h);
    if (!rows) return std::unexpected(rows.error());
    SectionPixels pixels;
    pixels.shm = ShmImage::create(*x_, h.width, *rows);
    if (!pixels.shm) {
      try {
        // 4 bytes a pixel, so 1920×1080 needs 8,294,400 bytes. An allocation failure becomes
        // not_enough_memory.
        pixels.heap.assign(static_cast<std::size_t>(h.width) * static_cast<std::size_t>(*rows) * 4, 0);
      } catch (const std::bad_alloc&) {
        return std::unexpected(win32_error(win32::not_enough_memory));
      }
    }
    // Moving the storage leaves the pixels where they are.
    std::uint8_t* bits = pixels.data();
    return DibSection{objects_.add_bitmap(h.width, *rows, std::move(pixels)), bits};
  }

  std::expected<GdiObject, WinError> select_object(Hdc dc, GdiObject object) override {
    std::lock_guard lock(x_->mutex());
    return objects_.select_object(dc, object);
  }

  bool delete_object(GdiObject object) override {
    std::lock_guard lock(x_->mutex());
    return objects_.delete_object(object);
  }

  std::expected<void, WinError> bit_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                        Hdc src, std::int32_t x_src, std::int32_t y_src, RasterOp rop) override {
    std::lock_guard lock(x_->mutex());
    // Only SRCCOPY is supported. Passing cx and cy as the source size makes transfer take the
    // unscaled path.
    if (rop != RasterOp::SrcCopy) return std::unexpected(win32_error(win32::invalid_parameter));
    return transfer(dst, x, y, cx, cy, src, x_src, y_src, cx, cy);
  }

  std::expected<void, WinError> stretch_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                            Hdc src, std::int32_t x_src, std::int32_t y_src, std::int32_t cx_src,
                                            std::int32_t cy_src, RasterOp rop) override {
    std::lock_guard lock(x_->mutex());
    // Sizes must be positive, so a mirrored stretch with a negative extent is refused.
    if (rop != RasterOp::SrcCopy || cx <= 0 || cy <= 0 || cx_src <= 0 || cy_src <= 0) {
      return std::unexpected(win32_error(win32::invalid_parameter));
    }
    return transfer(dst, x, y, cx, cy, src, x_src, y_src, cx_src, cy_src);
  }

  // The flags are ignored. The window's pixels are copied to the bitmap's top-left corner.
  std::expected<void, WinError> print_window(WindowHandle window, Hdc dc, std::uint32_t /*flags*/) override {
    std::lock_guard lock(x_->mutex());
    auto bitmap = objects_.target(dc);
    if (!bitmap) return std::unexpected(bitmap.error());
    const TargetPixels target = (*bitmap)->as_target();
    auto attributes = window_attributes(window);
    if (!attributes) return std::unexpected(attributes.error());
    // The server keeps no picture of a window that is not shown.
    if (attributes->map_state != IsViewable) return std::unexpected(fail("window is not viewable"));
    // Only the overlap is copied: an 800×600 window into a 640×480 bitmap gives a 640×480 area.
    const Rect area{0, 0, std::min(attributes->width, target.width), std::min(attributes->height, target.height)};
    Fetched fetched;
    if (auto r = fetch(static_cast<::Drawable>(window.value), area, fetched, false); !r) {
      return std::unexpected(r.error());
    }
    copy_pixels(fetched.pixels, 0, 0, target, 0, 0, area.right, area.bottom);
    return {};
  }

  std::expected<Rect, WinError> get_window_rect(WindowHandle window) override {
    std::lock_guard lock(x_->mutex());
    return x11_window_rect(*x_, static_cast<::Window>(window.value));
  }

 private:
  using Objects = GdiObjectTable<SectionPixels>;
  using Bitmap = Objects::Bitmap;

  // Asks the server for the window's attributes; an unknown window comes back as an error.
  std::expected<XWindowAttributes, WinError> window_attributes(WindowHandle window) {
    return x11_window_attributes(*x_, static_cast<::Window>(window.value));
  }

  // Reads `area` (inside the drawable) from the server.
  std::expected<void, WinError> fetch(::Drawable drawable, const Rect& area, Fetched& out, bool reuse_scratch) {
    // An empty area succeeds with no pixels, so callers draw nothing.
    out.pixels = SourcePixels{nullptr, area, 0};
    if (empty(area)) return {};
    const std::int32_t w = area.right - area.left;
    const std::int32_t h = area.bottom - area.top;
    // The scratch segment is used only when shared memory works. A failed shm read falls through
    // to XGetImage.
    if (reuse_scratch && x_->shm()) {
      // Stretched grabs read a block of the same size every frame: keep its segment.
      if (!scratch_ || scratch_->width() != w || scratch_->height() != h) {
        // The old segment is released before the new one is made, so two never exist at once.
        scratch_.reset();
        scratch_ = ShmImage::create(*x_, w, h);
      }
      if (scratch_ && scratch_->get(drawable, area.left, area.top)) {
        out.pixels = SourcePixels{scratch_->pixels(), area, static_cast<std::size_t>(w) * 4};
        return {};
      }
    }
    X11ErrorTrap trap(x_->get());
    XImage* image = XGetImage(x_->get(), drawable, area.left, area.top, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    // XGetImage waits for the server's reply, so any error from the request has already arrived.
    const auto error = trap.caught();
    if (image == nullptr) {
      if (error) return std::unexpected(x11_error(x_->get(), *error));
      return std::unexpected(fail("XGetImage returned no image"));
    }
    // The image is owned before the format check, so a rejected image is still freed by Fetched.
    out.owned = image;
    if (image->bits_per_pixel != 32 || image->width != w || image->height != h) {
      return std::unexpected(fail("XGetImage returned an image of another format"));
    }
    // The pixels carry `area`, so callers address them in the drawable's coordinates, with the
    // server's row pitch.
    out.pixels = SourcePixels{reinterpret_cast<const std::uint8_t*>(image->data), area,
                              static_cast<std::size_t>(image->bytes_per_line)};
    return {};
  }

  // BitBlt when the sizes match, StretchBlt otherwise.
  std::expected<void, WinError> transfer(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                         Hdc src, std::int32_t x_src, std::int32_t y_src, std::int32_t cx_src,
                                         std::int32_t cy_src) {
    // The destination must be a DC with a bitmap selected; its pixels are the target.
    auto bitmap = objects_.target(dst);
    if (!bitmap) return std::unexpected(bitmap.error());
    const TargetPixels target = (*bitmap)->as_target();
    const bool same_size = cx == cx_src && cy == cy_src;
    auto draw = [&](const SourcePixels& pixels) {
      if (same_size) {
        copy_pixels(pixels, x_src, y_src, target, x, y, cx, cy);
      } else {
        stretch_pixels(pixels, x_src, y_src, cx_src, cy_src, target, x, y, cx, cy);
      }
    };

    // A memory DC as the source is copied in memory, without asking the server.
    if (const Bitmap* source = objects_.selected_bitmap(src)) {
      draw(source->as_source());
      return {};
    }
    // Any other source must be a screen or window DC.
    const auto* screen = objects_.screen_dc(src);
    if (screen == nullptr) return std::unexpected(win32_error(win32::invalid_handle));

    // The drawable and its extent in its own coordinates.
    ::Drawable drawable = x_->root();
    Rect bounds;
    if (screen->window) {
      auto attributes = window_attributes(*screen->window);
      if (!attributes) return std::unexpected(attributes.error());
      drawable = static_cast<::Drawable>(screen->window->value);
      // A window DC reads in window coordinates, bounded by the window's size.
      bounds = Rect{0, 0, attributes->width, attributes->height};
    } else {
      X11ErrorTrap trap(x_->get());
      ::Window root = 0;
      int gx = 0, gy = 0;
      unsigned gw = 0, gh = 0, border = 0, depth = 0;
      // For the root, the geometry gives the screen's size, such as 3840×1080 for two 1920×1080
      // monitors side by side.
      const bool ok = XGetGeometry(x_->get(), drawable, &root, &gx, &gy, &gw, &gh, &border, &depth) != 0;
      if (const auto error = trap.caught()) return std::unexpected(x11_error(x_->get(), *error));
      if (!ok) return std::unexpected(fail("XGetGeometry failed"));
      bounds = Rect{0, 0, static_cast<std::int32_t>(gw), static_cast<std::int32_t>(gh)};
    }
    const Rect wanted = rect_of(x_src, y_src, cx_src, cy_src);

    // The common case: the whole section from inside the screen, straight
    // into the section's own memory.
    Bitmap& section = **bitmap;
    // Example: a 1920×1080 section filled at (0,0) from x_src 1920 on a 3840-wide screen lies
    // inside, so the server writes straight into the section. A failed get falls through to the
    // general path.
    if (same_size && section.pixels.shm && x == 0 && y == 0 && cx == section.width && cy == section.height &&
        contains(bounds, wanted)) {
      if (section.pixels.shm->get(drawable, x_src, y_src)) return {};
    }
    Fetched fetched;
    // The read is clipped to the drawable. Only stretches reuse the scratch segment, since they
    // read a same-sized block every frame.
    if (auto r = fetch(drawable, intersect(wanted, bounds), fetched, !same_size); !r) return std::unexpected(r.error());
    draw(fetched.pixels);
    return {};
  }

  std::shared_ptr<X11Display> x_;
  Objects objects_;
  // Survives between calls, and is replaced only when the stretched block changes size.
  std::unique_ptr<ShmImage> scratch_;
};

}  // namespace

// The display connection is shared with the other objects built on it, and its lock serialises
// their calls.
std::shared_ptr<Gdi> make_x11_gdi(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11Gdi>(std::move(display));
}

}  // namespace velto::platform::linux_backend
