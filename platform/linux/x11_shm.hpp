#pragma once
// A picture in a shared-memory segment that the X server writes into
// (MIT-SHM), inside the X11 back end only.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/linux/x11_display.hpp"
#include "platform/win_error.hpp"

namespace velto::platform::linux_backend {

// Made and destroyed with the connection's lock held.
class ShmImage {
 public:
  // None when the segment cannot be made or the server cannot attach it
  // (then shared memory is switched off for the connection).
  static std::unique_ptr<ShmImage> create(X11Display& x, std::int32_t width, std::int32_t height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() const { return image_; }
  std::uint8_t* pixels() const { return reinterpret_cast<std::uint8_t*>(info_.shmaddr); }
  std::int32_t width() const { return image_->width; }
  std::int32_t height() const { return image_->height; }
  // Bytes from one row to the next (the width's worth of pixels).
  std::int32_t stride() const { return image_->bytes_per_line; }

  // Reads the block of the drawable at (x, y) that has the image's size.
  std::expected<void, WinError> get(::Drawable drawable, std::int32_t x, std::int32_t y);

 private:
  explicit ShmImage(::Display* display) : display_(display) { info_.shmaddr = nullptr; }

  ::Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

}  // namespace velto::platform::linux_backend
