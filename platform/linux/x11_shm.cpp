/*
 * Wraps an XImage whose pixels live in a System V shared memory segment that the X server
 * attaches, so XShmGetImage copies drawable pixels straight into this process's memory. create
 * builds the image, maps the segment, points the image at it, attaches it under an error trap,
 * then marks the segment for removal. The destructor undoes these steps in reverse order.
 */
#include "platform/linux/x11_shm.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace velto::platform::linux_backend {

std::unique_ptr<ShmImage> ShmImage::create(X11Display& x, std::int32_t width, std::int32_t height) {
  // The connection's shared memory is off after an earlier failed attach (see below), so later
  // calls fail here at once.
  if (!x.shm()) return nullptr;
  auto out = std::unique_ptr<ShmImage>(new ShmImage(x.get()));
  out->image_ = XShmCreateImage(x.get(), x.visual(), static_cast<unsigned>(x.depth()), ZPixmap, nullptr, &out->info_,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Only 32-bit pixels with no row padding are accepted, so stride is width * 4 (1920 wide needs
  // 7680 bytes per line).
  if (out->image_ == nullptr || out->image_->bits_per_pixel != 32 || out->image_->bytes_per_line != width * 4) {
    return nullptr;
  }
  const auto bytes = static_cast<std::size_t>(out->image_->bytes_per_line) * static_cast<std::size_t>(height);
  out->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (out->info_.shmid < 0) return nullptr;
  out->info_.shmaddr = static_cast<char*>(shmat(out->info_.shmid, nullptr, 0));
  // On this failure shmaddr goes back to null so the destructor skips shmdt, and the segment is
  // removed at once.
  if (out->info_.shmaddr == reinterpret_cast<char*>(-1)) {
    out->info_.shmaddr = nullptr;
    shmctl(out->info_.shmid, IPC_RMID, nullptr);
    return nullptr;
  }
  out->image_->data = out->info_.shmaddr;
  out->info_.readOnly = False;
  X11ErrorTrap trap(x.get());
  const bool attached = XShmAttach(x.get(), &out->info_) == True && !trap.sync();
  // Marked for removal now, the segment goes away with its last user.
  shmctl(out->info_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    // A server in another IPC namespace cannot see our segments.
    x.disable_shm();
    return nullptr;
  }
  out->attached_ = true;
  std::memset(out->info_.shmaddr, 0, bytes);
  return out;
}

ShmImage::~ShmImage() {
  if (attached_) {
    X11ErrorTrap trap(display_);
    XShmDetach(display_, &info_);
    trap.sync();
  }
  if (image_ != nullptr) {
    // Cleared first so XDestroyImage frees only the XImage, not the shared segment that shmdt
    // releases below.
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
}

std::expected<void, WinError> ShmImage::get(::Drawable drawable, std::int32_t x, std::int32_t y) {
  X11ErrorTrap trap(display_);
  const bool ok = XShmGetImage(display_, drawable, image_, x, y, AllPlanes) == True;
  const auto error = trap.caught();
  // A protocol error caught by the trap is reported ahead of the call's own result.
  if (error) return std::unexpected(x11_error(display_, *error));
  if (!ok) return std::unexpected(WinError::from_hresult(hresult::fail, "XShmGetImage failed"));
  return {};
}

}  // namespace velto::platform::linux_backend
