// DXGI over X11. The adapters are the machine's DRM devices followed by a
// software rasteriser, as Windows lists its basic render driver last; the
// first adapter's outputs are the X server's RandR monitors (the software
// one holds them when there is no DRM device). A duplication has its own
// connection: it grabs the monitor's rectangle of the root window with
// XShm when XDamage reports a change inside the box of what changed, answers "access lost" on a
// RandR change or when the monitor moved or went away, and, when the
// connection breaks, marks the device removed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/cpu_d3d11.hpp"
#include "platform/linux/drm_adapters.hpp"
#include "platform/linux/x11.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_shm.hpp"
#include "platform/utf16.hpp"

namespace velto::platform::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

// The LUID of the software adapter. DRM adapters get 0x1000 plus their minor number, so minor 0
// gives 0x1000, one above this value.
constexpr std::uint64_t software_luid = 0x0FFF;

// Wraps an HRESULT in the unexpected error that every method here returns.
std::unexpected<WinError> failure(HResult hr) { return std::unexpected(hresult_error(hr)); }

// The rectangles are half-open, so they overlap only when each one starts before the other ends on
// both axes. Edges that only touch do not count: {0,0,10,10} and {10,0,20,10} fail on 10 < 10.
bool intersects(const Rect& a, const Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Gives exactly `units` UTF-16 code units. The text is cut to units-1 so that the last unit is
// always NUL; "abc" padded to 32 gives 3 characters and 29 zeros.
std::u16string padded(std::string_view text, std::size_t units) {
  auto out = to_utf16(text);
  if (out.size() > units - 1) out.resize(units - 1);
  out.resize(units, u'\0');
  return out;
}

// Duplicates one monitor over a connection of its own. The texture wraps the shared-memory image
// or the heap buffer, so each grab rewrites the same texture in place.
class X11Duplication final : public DxgiOutputDuplication {
 public:
  // The constructor is private, so the object is built with new into a shared_ptr. If start()
  // fails, the half-built duplication is released with the returned error.
  static std::expected<std::shared_ptr<X11Duplication>, WinError> create(const std::string& display_name,
                                                                         MonitorHandle monitor, Rect rect,
                                                                         std::shared_ptr<CpuDevice> device) {
    auto conn = open_x11_display(X11Options{display_name, true});
    if (!conn) return std::unexpected(WinError::from_hresult(hresult::fail, conn.error().message()));
    auto out = std::shared_ptr<X11Duplication>(new X11Duplication(*conn, monitor, rect, std::move(device)));
    if (auto made = out->start(); !made) return std::unexpected(made.error());
    return out;
  }

  // Runs under the connection's lock and an error trap. The texture is dropped before the image
  // whose memory it wraps, and sync makes the server handle the damage destroy before the
  // connection can go.
  ~X11Duplication() override {
    std::lock_guard lock(x_->mutex());
    X11ErrorTrap trap(x_->get());
    texture_.reset();
    image_.reset();
    if (damage_ != 0) XDamageDestroy(x_->get(), damage_);
    trap.sync();
  }

  // A second acquire before release_frame is an invalid call. With a timeout of 0, one pass over
  // the queued events is made, then wait_timeout is returned.
  std::expected<DxgiAcquiredFrame, WinError> acquire_next_frame(std::uint32_t timeout_ms) override {
    if (device_->removed()) return failure(dxgi_error::device_removed);
    if (held_) return failure(dxgi_error::invalid_call);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(x_->mutex());
    ::Display* d = x_->get();
    for (;;) {
      drain_events();
      if (x_->io_error()) return broken();
      if (lost_) return failure(dxgi_error::access_lost);
      // Damage that lies only outside the monitor is consumed by take_damage and leads back to
      // waiting, so it yields no frame.
      if (damaged_ || first_) {
        // A monitor set changed with `xrandr --setmonitor` sends no event: look.
        if (!monitor_unchanged()) {
          lost_ = true;
          return failure(dxgi_error::access_lost);
        }
        if (first_ || take_damage()) {
          auto frame = grab();
          // A grab that failed because the connection broke marks the device removed instead of
          // passing on the X error.
          if (!frame && x_->io_error()) return broken();
          return frame;
        }
      }
      // Rounding up turns 0.3 ms left into a 1 ms wait, not a 0 ms poll that would spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return failure(dxgi_error::wait_timeout);
      // Events that Xlib has already read off the socket will not wake poll, so the loop goes
      // round again to drain them first.
      if (XEventsQueued(d, QueuedAlready) > 0) continue;
      const int fd = ConnectionNumber(d);
      // The lock is released for the wait so the connection is not held while this call blocks.
      lock.unlock();
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
      lock.lock();
    }
  }

  // Only clears the flag. The texture keeps its pixels until the next grab overwrites them.
  std::expected<void, WinError> release_frame() override {
    if (!held_) return failure(dxgi_error::invalid_call);
    held_ = false;
    return {};
  }

 private:
  X11Duplication(std::shared_ptr<X11Display> x, MonitorHandle monitor, Rect rect, std::shared_ptr<CpuDevice> device)
      : x_(std::move(x)), monitor_(monitor), rect_(rect), device_(std::move(device)) {}

  // Records each extension's event base and subscribes to change notifications. It then empties
  // the damage and sizes the pixel storage that the texture wraps.
  std::expected<void, WinError> start() {
    std::lock_guard lock(x_->mutex());
    ::Display* d = x_->get();
    int error_base = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &damage_event_, &error_base) || !XRRQueryExtension(d, &randr_event_, &error_base) ||
        XRRQueryVersion(d, &major, &minor) == 0) {
      return failure(dxgi_error::unsupported);
    }
    // Monitor queries need RandR 1.5: version 1.4 gives false, and 1.5 or 2.0 give true.
    monitors_ = major > 1 || (major == 1 && minor >= 5);
    X11ErrorTrap trap(d);
    // The bounding box of what changed comes with the events, so a frame
    // costs no request to learn where the screen changed.
    damage_ = XDamageCreate(d, x_->root(), XDamageReportBoundingBox);
    // Screen resizes and CRTC or output changes on the root come in as events, and drain_events
    // turns each of them into lost_.
    XRRSelectInput(d, x_->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // sync waits for the server, so errors from the damage creation or the event selection show up
    // here.
    if (const auto error = trap.sync()) return std::unexpected(x11_error(d, *error));
    // A new damage object holds the whole screen: the first frame takes the
    // screen as it stands anyway, so only later changes count.
    drain_events();
    damaged_ = false;
    changed_.reset();
    // Passing 0 for both regions empties the damage object entirely.
    XDamageSubtract(d, damage_, 0, 0);
    // The size comes from the monitor rectangle: {1920,0,3840,1080} gives 1920×1080.
    const std::int32_t w = rect_.right - rect_.left, h = rect_.bottom - rect_.top;
    image_ = ShmImage::create(*x_, w, h);
    std::uint8_t* pixels = nullptr;
    if (image_) {
      pixels = image_->pixels();
    } else {
      // Without shared memory (a server in another IPC namespace) the picture comes through the socket.
      heap_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
      pixels = heap_.data();
    }
    D3d11Texture2DDesc desc;
    desc.width = static_cast<std::uint32_t>(w);
    desc.height = static_cast<std::uint32_t>(h);
    desc.format = DxgiFormat::B8G8R8A8Unorm;
    desc.bind_flags = d3d11_bind::render_target | d3d11_bind::shader_resource;
    // The texture points into image_ or heap_ with a pitch of w*4. That storage must outlive the
    // texture and must never be reallocated.
    texture_ = std::make_shared<CpuTexture>(desc, pixels, static_cast<std::uint32_t>(w) * 4);
    return {};
  }

  // Marks the shared CpuDevice removed, so later acquires and duplicate_output calls on that
  // device also fail as removed.
  std::unexpected<WinError> broken() {
    device_->mark_removed(dxgi_error::device_removed);
    return failure(dxgi_error::device_removed);
  }

  // Reads every event that is already available without blocking, and stops on an I/O error.
  // Damage boxes merge into one bounding box: {0,0,10,10} and {50,50,60,60} give {0,0,60,60}.
  void drain_events() {
    ::Display* d = x_->get();
    while (!x_->io_error() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_ + XDamageNotify) {
        const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
        const Rect box{area.x, area.y, area.x + area.width, area.y + area.height};
        changed_ = changed_ ? Rect{std::min(changed_->left, box.left), std::min(changed_->top, box.top),
                                   std::max(changed_->right, box.right), std::max(changed_->bottom, box.bottom)}
                            : box;
        damaged_ = true;
      } else if (event.type == randr_event_ + RRScreenChangeNotify || event.type == randr_event_ + RRNotify) {
        lost_ = true;
      }
    }
  }

  // The monitor still has the rectangle it was duplicated with: one request.
  bool monitor_unchanged() {
    // A server without RandR 1.5 has no monitor list to check, so the monitor counts as unchanged.
    if (!monitors_) return true;
    ::Display* d = x_->get();
    X11ErrorTrap trap(d);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, x_->root(), True, &count);
    bool same = false;
    for (int i = 0; i < count; ++i) {
      const auto& m = monitors[i];
      // Monitors are matched by their name atom, which is the handle they were duplicated with.
      if (static_cast<std::uint64_t>(m.name) == monitor_.value) {
        same = Rect{m.x, m.y, m.x + m.width, m.y + m.height} == rect_;
      }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    // An X error during the query counts as a change, as does a monitor that is no longer listed.
    return !trap.caught() && same;
  }

  // Takes the changes reported so far; whether any of them lies on the
  // monitor. Clearing the damage needs no reply.
  bool take_damage() {
    // With rect_ {1920,0,3840,1080} and changes only in {0,0,100,100}, this returns false, but the
    // damage is still dropped.
    damaged_ = false;
    const bool inside = changed_ && intersects(rect_, *changed_);
    changed_.reset();
    // With bounding-box reporting, the server sends a new event only when the damaged area grows.
    // Emptying the damage lets a later change in the same place be reported again.
    XDamageSubtract(x_->get(), damage_, 0, 0);
    return inside;
  }

  // Either path writes straight into the memory that texture_ wraps, so the returned frame needs
  // no copy.
  std::expected<DxgiAcquiredFrame, WinError> grab() {
    std::expected<void, WinError> got;
    if (image_) {
      got = image_->get(x_->root(), rect_.left, rect_.top);
    } else {
      got = get_image();
    }
    if (!got) {
      // The monitor no longer lies inside the screen: the desktop changed.
      if (got.error().code == win32_error(win32::invalid_parameter).code) {
        // lost_ is never cleared, so every later acquire on this duplication answers access lost.
        lost_ = true;
        return failure(dxgi_error::access_lost);
      }
      return std::unexpected(got.error());
    }
    // first_ is cleared only after a successful grab, so a failed first grab is tried again
    // without waiting for damage.
    first_ = false;
    held_ = true;
    // The steady clock in 100 ns units: 1,500,000,000 ns gives 15,000,000.
    const auto now = Clock::now().time_since_epoch();
    return DxgiAcquiredFrame{
        DxgiOutduplFrameInfo{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100, 1}, texture_};
  }

  // Copies one row at a time, because the server's bytes_per_line can be wider than the w*4 pitch
  // of heap_.
  std::expected<void, WinError> get_image() {
    ::Display* d = x_->get();
    const std::int32_t w = rect_.right - rect_.left, h = rect_.bottom - rect_.top;
    X11ErrorTrap trap(d);
    XImage* image = XGetImage(d, x_->root(), rect_.left, rect_.top, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    // sync waits for the server's answer to the request, so an error is known before the null
    // check.
    const auto error = trap.sync();
    if (image == nullptr) {
      if (error) return std::unexpected(x11_error(d, *error));
      return std::unexpected(WinError::from_hresult(hresult::fail, "XGetImage returned no image"));
    }
    if (image->bits_per_pixel == 32 && image->width == w && image->height == h) {
      for (std::int32_t row = 0; row < h; ++row) {
        std::memcpy(heap_.data() + static_cast<std::size_t>(row) * w * 4,
                    image->data + static_cast<std::size_t>(row) * image->bytes_per_line,
                    static_cast<std::size_t>(w) * 4);
      }
    }
    // The XImage is freed on each call; only heap_ keeps the pixels.
    XDestroyImage(image);
    return {};
  }

  std::shared_ptr<X11Display> x_;
  MonitorHandle monitor_;
  Rect rect_;
  std::shared_ptr<CpuDevice> device_;
  // Added to XDamageNotify, RRScreenChangeNotify and RRNotify to recognise the incoming event
  // types.
  int damage_event_ = 0;
  int randr_event_ = 0;
  // Stays 0 until start() creates it, which the destructor checks before destroying it.
  Damage damage_ = 0;
  bool monitors_ = false;        // RandR 1.5: monitors can be asked for
  std::optional<Rect> changed_;  // the bounding box of the changes reported since the last frame
  std::unique_ptr<ShmImage> image_;
  // Used only without shared memory.
  std::vector<std::uint8_t> heap_;
  std::shared_ptr<CpuTexture> texture_;
  bool first_ = true;  // the first frame is the desktop as it stands
  // Set when damage has arrived since the last take_damage.
  bool damaged_ = false;
  bool lost_ = false;
  // Set while an acquired frame has not been released.
  bool held_ = false;
};

// Keeps the monitor as it was when the factory was built. get_desc and duplicate_output look the
// monitor up again on the shared connection.
class X11Output final : public DxgiOutput1 {
 public:
  X11Output(std::shared_ptr<X11Display> x, X11Monitor monitor, std::string name)
      : x_(std::move(x)), monitor_(monitor), name_(std::move(name)) {}

  std::expected<DxgiOutputDesc, WinError> get_desc() override {
    DxgiOutputDesc desc;
    desc.device_name = padded(name_, 32);
    desc.desktop_coordinates = monitor_.rect;
    desc.monitor = monitor_.handle;
    std::lock_guard lock(x_->mutex());
    // A monitor that is gone keeps the place it had and is no longer on the desktop.
    if (const auto now = x11_monitor_list(*x_)) {
      for (const auto& m : *now) {
        if (m.handle == monitor_.handle) {
          desc.desktop_coordinates = m.rect;
          desc.attached_to_desktop = true;
        }
      }
    }
    return desc;
  }

  // Only a CpuDevice can duplicate. The monitor's current rectangle is taken, because it may have
  // moved since the factory listed it.
  std::expected<std::shared_ptr<DxgiOutputDuplication>, WinError> duplicate_output(
      const std::shared_ptr<D3d11Device>& device) override {
    auto cpu = std::dynamic_pointer_cast<CpuDevice>(device);
    if (!cpu) return failure(hresult::invalid_arg);
    if (cpu->removed()) return failure(dxgi_error::device_removed);
    std::optional<Rect> rect;
    {
      std::lock_guard lock(x_->mutex());
      // A broken connection also marks the caller's device removed.
      if (x_->io_error()) {
        cpu->mark_removed(dxgi_error::device_removed);
        return failure(dxgi_error::device_removed);
      }
      if (const auto now = x11_monitor_list(*x_)) {
        for (const auto& m : *now) {
          if (m.handle == monitor_.handle) rect = m.rect;
        }
      }
    }
    // A monitor that is gone or has no area, such as width 0, is not currently available.
    if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) {
      return failure(dxgi_error::not_currently_available);
    }
    // The duplication opens its own connection by this display's name.
    auto dupl = X11Duplication::create(x_->name(), monitor_.handle, *rect, std::move(cpu));
    if (!dupl) return std::unexpected(dupl.error());
    return *dupl;
  }

 private:
  std::shared_ptr<X11Display> x_;
  X11Monitor monitor_;
  std::string name_;
};

// Holds a fixed description and outputs. An index past the end answers not_found, which ends an
// enumeration.
class X11Adapter final : public DxgiAdapter1 {
 public:
  X11Adapter(DxgiAdapterDesc1 desc, std::vector<std::shared_ptr<DxgiOutput>> outputs)
      : desc_(std::move(desc)), outputs_(std::move(outputs)) {}
  std::expected<DxgiAdapterDesc1, WinError> get_desc1() override { return desc_; }
  std::expected<std::shared_ptr<DxgiOutput>, WinError> enum_outputs(std::uint32_t index) override {
    if (index >= outputs_.size()) return failure(dxgi_error::not_found);
    return outputs_[index];
  }

 private:
  DxgiAdapterDesc1 desc_;
  std::vector<std::shared_ptr<DxgiOutput>> outputs_;
};

// Holds the adapter list built by one create_dxgi_factory1 call. An index past the end answers
// not_found.
class X11Factory final : public DxgiFactory1 {
 public:
  explicit X11Factory(std::vector<std::shared_ptr<DxgiAdapter1>> adapters) : adapters_(std::move(adapters)) {}
  std::expected<std::shared_ptr<DxgiAdapter1>, WinError> enum_adapters1(std::uint32_t index) override {
    if (index >= adapters_.size()) return failure(dxgi_error::not_found);
    return adapters_[index];
  }

 private:
  std::vector<std::shared_ptr<DxgiAdapter1>> adapters_;
};

// Each new factory reads the monitors and DRM devices again, so a factory reflects the machine
// when it was made.
class X11Dxgi final : public Dxgi {
 public:
  X11Dxgi(std::shared_ptr<X11Display> x, DrmOptions drm) : x_(std::move(x)), drm_(std::move(drm)) {}

  std::expected<std::shared_ptr<DxgiFactory1>, WinError> create_dxgi_factory1() override {
    std::vector<std::shared_ptr<DxgiOutput>> outputs;
    {
      std::lock_guard lock(x_->mutex());
      const auto monitors = x11_monitor_list(*x_);
      if (!monitors) {
        return std::unexpected(WinError::from_hresult(hresult::fail, "the X server cannot be reached"));
      }
      for (const auto& m : *monitors) {
        // The fallback name numbers the outputs from 1 ("monitor 1"). It is replaced by the atom's
        // name whenever XGetAtomName returns one.
        std::string name = fmt::format("monitor {}", outputs.size() + 1);
        if (char* atom = XGetAtomName(x_->get(), static_cast<Atom>(m.handle.value))) {
          name = atom;
          XFree(atom);
        }
        outputs.push_back(std::make_shared<X11Output>(x_, m, std::move(name)));
      }
    }
    std::vector<std::shared_ptr<DxgiAdapter1>> adapters;
    for (const auto& drm : list_drm_adapters(drm_)) {
      DxgiAdapterDesc1 desc;
      desc.description = padded(drm.name, 128);
      desc.vendor_id = drm.vendor_id;
      desc.device_id = drm.device_id;
      desc.sub_sys_id = drm.subsys_id;
      desc.revision = drm.revision;
      desc.dedicated_video_memory = drm.dedicated_video_memory;
      // Minor 0 gives 0x1000, and minor 128 gives 0x1080.
      desc.adapter_luid = 0x1000 + std::uint64_t{drm.minor};
      // The outputs go to the first DRM adapter only; every later adapter gets an empty list.
      adapters.push_back(std::make_shared<X11Adapter>(
          desc, adapters.empty() ? std::move(outputs) : std::vector<std::shared_ptr<DxgiOutput>>{}));
    }
    DxgiAdapterDesc1 software;
    software.description = padded("Software rasterizer", 128);
    software.adapter_luid = software_luid;
    software.flags = dxgi_adapter_flag_software;
    // Receives the outputs only when no DRM adapter was listed.
    adapters.push_back(std::make_shared<X11Adapter>(
        software, adapters.empty() ? std::move(outputs) : std::vector<std::shared_ptr<DxgiOutput>>{}));
    return std::make_shared<X11Factory>(std::move(adapters));
  }

 private:
  std::shared_ptr<X11Display> x_;
  DrmOptions drm_;
};

}  // namespace

// The display connection is shared by every factory, output and adapter made from this object.
std::shared_ptr<Dxgi> make_x11_dxgi(std::shared_ptr<X11Display> display, DrmOptions drm) {
  return std::make_shared<X11Dxgi>(std::move(display), std::move(drm));
}

}  // namespace velto::platform::linux_backend
