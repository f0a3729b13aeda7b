#include "platform/fake/fake_desktop.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/pixel_copy.hpp"

namespace velto::platform::fake {

namespace {

// Larger pictures than this are refused as out of memory, as a real system would.
constexpr std::uint64_t max_dib_bytes = std::uint64_t{1} << 30;

std::string window_text(std::optional<WindowHandle> window) {
  return window ? fmt::format("hwnd 0x{:X}", window->value) : std::string("NULL");
}

std::string_view mode_name(StretchMode mode) {
  switch (mode) {
    case StretchMode::BlackOnWhite: return "BLACKONWHITE";
    case StretchMode::WhiteOnBlack: return "WHITEONBLACK";
    case StretchMode::ColorOnColor: return "COLORONCOLOR";
    case StretchMode::Halftone: return "HALFTONE";
  }
  return "?";
}

std::string_view rop_name(RasterOp rop) { return rop == RasterOp::SrcCopy ? "SRCCOPY" : "?"; }

void put_color(std::uint8_t* p, std::uint32_t color) {
  p[0] = static_cast<std::uint8_t>(color);
  p[1] = static_cast<std::uint8_t>(color >> 8);
  p[2] = static_cast<std::uint8_t>(color >> 16);
  p[3] = static_cast<std::uint8_t>(color >> 24);
}

std::int32_t width_of(const Rect& r) { return r.right - r.left; }
std::int32_t height_of(const Rect& r) { return r.bottom - r.top; }

}  // namespace

FakeDesktop::FakeDesktop(Rect bounds, std::uint32_t color)
    : bounds_(bounds),
      screen_(static_cast<std::size_t>(std::max(width_of(bounds), 0)) *
              static_cast<std::size_t>(std::max(height_of(bounds), 0)) * 4) {
  fill(bounds, color);
}

void FakeDesktop::fill(const Rect& area, std::uint32_t color) {
  std::lock_guard lock(mutex_);
  const Rect r = intersect(area, bounds_);
  const auto stride = static_cast<std::size_t>(width_of(bounds_)) * 4;
  for (std::int32_t y = r.top; y < r.bottom; ++y) {
    for (std::int32_t x = r.left; x < r.right; ++x) {
      put_color(screen_.data() + static_cast<std::size_t>(y - bounds_.top) * stride +
                    static_cast<std::size_t>(x - bounds_.left) * 4,
                color);
    }
  }
}

std::uint32_t FakeDesktop::pixel_at(std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mutex_);
  if (x < bounds_.left || x >= bounds_.right || y < bounds_.top || y >= bounds_.bottom) return 0;
  const std::uint8_t* p = screen_.data() + static_cast<std::size_t>(y - bounds_.top) * width_of(bounds_) * 4 +
                          static_cast<std::size_t>(x - bounds_.left) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Rect FakeDesktop::screen_bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

MonitorHandle FakeDesktop::add_monitor(const Rect& rect, bool primary) {
  std::lock_guard lock(mutex_);
  const MonitorHandle handle{0x20001 + monitors_.size()};
  monitors_.push_back({handle, MonitorInfo{rect, rect, primary ? monitorinfof_primary : 0}});
  return handle;
}

WindowHandle FakeDesktop::add_window(const Rect& rect, std::uint32_t color) {
  std::lock_guard lock(mutex_);
  const WindowHandle handle{next_window_};
  next_window_ += 0x10;
  windows_[handle.value] = Window{rect, color};
  return handle;
}

void FakeDesktop::move_window(WindowHandle window, const Rect& rect) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window.value); it != windows_.end()) it->second.rect = rect;
}

void FakeDesktop::close_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window.value);
}

void FakeDesktop::set_dib_without_memory(bool on) {
  std::lock_guard lock(mutex_);
  dib_without_memory_ = on;
}

std::size_t FakeDesktop::live_objects() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [handle, object] : objects_) {
    if (const auto* bitmap = std::get_if<Bitmap>(&object); bitmap != nullptr && bitmap->stock) continue;
    ++n;
  }
  return n;
}

std::optional<StretchMode> FakeDesktop::stretch_mode(Hdc dc) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(dc.value);
  if (it == objects_.end()) return std::nullopt;
  if (const auto* m = std::get_if<MemoryDc>(&it->second)) return m->mode;
  if (const auto* s = std::get_if<ScreenDc>(&it->second)) return s->mode;
  return std::nullopt;
}

std::uint64_t FakeDesktop::add_object(Object object) {
  const std::uint64_t handle = next_handle_++;
  objects_.emplace(handle, std::move(object));
  return handle;
}

std::expected<Hdc, WinError> FakeDesktop::get_dc(std::optional<WindowHandle> window) {
  if (auto e = script_.enter("GetDC", fmt::format("GetDC({})", window_text(window)))) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  if (window && !windows_.contains(window->value)) return std::unexpected(win32_error(win32::invalid_window_handle));
  return Hdc{add_object(ScreenDc{window})};
}

bool FakeDesktop::release_dc(std::optional<WindowHandle> window, Hdc dc) {
  if (script_.enter("ReleaseDC", fmt::format("ReleaseDC({}, hdc {})", window_text(window), dc.value))) return false;
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(dc.value);
  if (it == objects_.end()) return false;
  const auto* screen = std::get_if<ScreenDc>(&it->second);
  if (screen == nullptr || screen->window != window) return false;
  objects_.erase(it);
  return true;
}

std::expected<Hdc, WinError> FakeDesktop::create_compatible_dc(Hdc dc) {
  if (auto e = script_.enter("CreateCompatibleDC", fmt::format("CreateCompatibleDC(hdc {})", dc.value))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(dc.value);
  if (it == objects_.end() || std::holds_alternative<Bitmap>(it->second)) {
    return std::unexpected(win32_error(win32::invalid_handle));
  }
  Bitmap stock;
  stock.width = 1;
  stock.height = 1;
  stock.pixels.assign(4, 0);
  stock.stock = true;
  const std::uint64_t stock_handle = add_object(std::move(stock));
  const std::uint64_t handle = add_object(MemoryDc{stock_handle});
  std::get<Bitmap>(objects_[stock_handle]).selected_into = handle;
  return Hdc{handle};
}

bool FakeDesktop::delete_dc(Hdc dc) {
  if (script_.enter("DeleteDC", fmt::format("DeleteDC(hdc {})", dc.value))) return false;
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(dc.value);
  if (it == objects_.end()) return false;
  const auto* memory = std::get_if<MemoryDc>(&it->second);
  if (memory == nullptr) return false;
  const auto selected = objects_.find(memory->selected);
  if (selected != objects_.end()) {
    auto& bitmap = std::get<Bitmap>(selected->second);
    if (bitmap.stock) {
      objects_.erase(selected);
    } else {
      bitmap.selected_into = 0;
    }
  }
  objects_.erase(dc.value);
  return true;
}

std::expected<StretchMode, WinError> FakeDesktop::set_stretch_blt_mode(Hdc dc, StretchMode mode) {
  if (auto e =
          script_.enter("SetStretchBltMode", fmt::format("SetStretchBltMode(hdc {}, {})", dc.value, mode_name(mode)))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(dc.value);
  if (it == objects_.end()) return std::unexpected(win32_error(win32::invalid_handle));
  StretchMode* slot = nullptr;
  if (auto* m = std::get_if<MemoryDc>(&it->second)) slot = &m->mode;
  if (auto* s = std::get_if<ScreenDc>(&it->second)) slot = &s->mode;
  if (slot == nullptr) return std::unexpected(win32_error(win32::invalid_handle));
  const StretchMode previous = *slot;
  *slot = mode;
  return previous;
}

std::expected<DibSection, WinError> FakeDesktop::create_dib_section(Hdc dc, const BitmapInfoHeader& h, DibUsage usage) {
  if (auto e = script_.enter("CreateDIBSection",
                             fmt::format("CreateDIBSection(hdc {}, {} {}x{} planes={} bpp={} compression={}, {})",
                                         dc.value, h.size, h.width, h.height, h.planes, h.bit_count, h.compression,
                                         usage == DibUsage::RgbColors ? "DIB_RGB_COLORS" : "?"))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (!objects_.contains(dc.value)) return std::unexpected(win32_error(win32::invalid_handle));
  if (h.size != 40 || h.width <= 0 || h.height == 0 || h.planes != 1 || h.bit_count != 32 || h.compression != bi_rgb) {
    return std::unexpected(win32_error(win32::invalid_parameter));
  }
  if (h.height > 0) return std::unexpected(win32_error(win32::not_supported));
  const auto rows = static_cast<std::uint64_t>(-std::int64_t{h.height});
  if (rows > max_dib_bytes / 4 / static_cast<std::uint64_t>(h.width)) {
    return std::unexpected(win32_error(win32::not_enough_memory));
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(h.width) * rows * 4;
  Bitmap bitmap;
  bitmap.width = h.width;
  bitmap.height = static_cast<std::int32_t>(rows);
  bitmap.pixels.assign(static_cast<std::size_t>(bytes), 0);
  const std::uint64_t handle = add_object(std::move(bitmap));
  std::uint8_t* bits = dib_without_memory_ ? nullptr : std::get<Bitmap>(objects_[handle]).pixels.data();
  return DibSection{GdiObject{handle}, bits};
}

std::expected<GdiObject, WinError> FakeDesktop::select_object(Hdc dc, GdiObject object) {
  if (auto e = script_.enter("SelectObject", fmt::format("SelectObject(hdc {}, obj {})", dc.value, object.value))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto dc_it = objects_.find(dc.value);
  const auto obj_it = objects_.find(object.value);
  if (dc_it == objects_.end() || obj_it == objects_.end()) return std::unexpected(win32_error(win32::invalid_handle));
  auto* memory = std::get_if<MemoryDc>(&dc_it->second);
  auto* bitmap = std::get_if<Bitmap>(&obj_it->second);
  if (memory == nullptr || bitmap == nullptr) return std::unexpected(win32_error(win32::invalid_handle));
  if (bitmap->selected_into == dc.value) return object;
  if (bitmap->selected_into != 0) return std::unexpected(win32_error(win32::invalid_parameter));
  const std::uint64_t previous = memory->selected;
  if (auto it = objects_.find(previous); it != objects_.end()) std::get<Bitmap>(it->second).selected_into = 0;
  memory->selected = object.value;
  bitmap->selected_into = dc.value;
  return GdiObject{previous};
}

bool FakeDesktop::delete_object(GdiObject object) {
  if (script_.enter("DeleteObject", fmt::format("DeleteObject(obj {})", object.value))) return false;
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(object.value);
  if (it == objects_.end()) return false;
  const auto* bitmap = std::get_if<Bitmap>(&it->second);
  if (bitmap == nullptr || bitmap->selected_into != 0) return false;
  objects_.erase(it);
  return true;
}

std::expected<FakeDesktop::Bitmap*, WinError> FakeDesktop::target_bitmap(Hdc dc) {
  const auto it = objects_.find(dc.value);
  if (it == objects_.end()) return std::unexpected(win32_error(win32::invalid_handle));
  const auto* memory = std::get_if<MemoryDc>(&it->second);
  // Drawing onto the screen itself is never asked for.
  if (memory == nullptr) return std::unexpected(win32_error(win32::not_supported));
  return &std::get<Bitmap>(objects_.at(memory->selected));
}

bool FakeDesktop::source_of(Hdc dc, SourcePixels& out, std::int32_t& x_origin, std::int32_t& y_origin) {
  const auto it = objects_.find(dc.value);
  if (it == objects_.end()) return false;
  if (const auto* screen = std::get_if<ScreenDc>(&it->second)) {
    out = SourcePixels{screen_.data(), bounds_, static_cast<std::size_t>(width_of(bounds_)) * 4};
    x_origin = 0;
    y_origin = 0;
    if (screen->window) {
      const auto w = windows_.find(screen->window->value);
      if (w == windows_.end()) return false;
      // A window's device context shows the screen at the window's place.
      x_origin = w->second.rect.left;
      y_origin = w->second.rect.top;
    }
    return true;
  }
  if (const auto* memory = std::get_if<MemoryDc>(&it->second)) {
    const auto& bitmap = std::get<Bitmap>(objects_.at(memory->selected));
    out = SourcePixels{bitmap.pixels.data(), Rect{0, 0, bitmap.width, bitmap.height},
                       static_cast<std::size_t>(bitmap.width) * 4};
    x_origin = 0;
    y_origin = 0;
    return true;
  }
  return false;
}

std::expected<void, WinError> FakeDesktop::bit_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx,
                                                   std::int32_t cy, Hdc src, std::int32_t x_src, std::int32_t y_src,
                                                   RasterOp rop) {
  if (auto e = script_.enter("BitBlt", fmt::format("BitBlt(hdc {}, {}, {}, {}, {}, hdc {}, {}, {}, {})", dst.value, x,
                                                   y, cx, cy, src.value, x_src, y_src, rop_name(rop)))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (rop != RasterOp::SrcCopy) return std::unexpected(win32_error(win32::invalid_parameter));
  auto target = target_bitmap(dst);
  if (!target) return std::unexpected(target.error());
  SourcePixels source;
  std::int32_t ox = 0, oy = 0;
  if (!source_of(src, source, ox, oy)) return std::unexpected(win32_error(win32::invalid_handle));
  Bitmap& bitmap = **target;
  copy_pixels(
      source, ox + x_src, oy + y_src,
      TargetPixels{bitmap.pixels.data(), bitmap.width, bitmap.height, static_cast<std::size_t>(bitmap.width) * 4}, x, y,
      cx, cy);
  return {};
}

std::expected<void, WinError> FakeDesktop::stretch_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx,
                                                       std::int32_t cy, Hdc src, std::int32_t x_src, std::int32_t y_src,
                                                       std::int32_t cx_src, std::int32_t cy_src, RasterOp rop) {
  if (auto e = script_.enter(
          "StretchBlt", fmt::format("StretchBlt(hdc {}, {}, {}, {}, {}, hdc {}, {}, {}, {}, {}, {})", dst.value, x, y,
                                    cx, cy, src.value, x_src, y_src, cx_src, cy_src, rop_name(rop)))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (rop != RasterOp::SrcCopy || cx <= 0 || cy <= 0 || cx_src <= 0 || cy_src <= 0) {
    return std::unexpected(win32_error(win32::invalid_parameter));
  }
  auto target = target_bitmap(dst);
  if (!target) return std::unexpected(target.error());
  SourcePixels source;
  std::int32_t ox = 0, oy = 0;
  if (!source_of(src, source, ox, oy)) return std::unexpected(win32_error(win32::invalid_handle));
  Bitmap& bitmap = **target;
  stretch_pixels(
      source, ox + x_src, oy + y_src, cx_src, cy_src,
      TargetPixels{bitmap.pixels.data(), bitmap.width, bitmap.height, static_cast<std::size_t>(bitmap.width) * 4}, x, y,
      cx, cy);
  return {};
}

std::expected<void, WinError> FakeDesktop::print_window(WindowHandle window, Hdc dc, std::uint32_t flags) {
  if (auto e = script_.enter("PrintWindow",
                             fmt::format("PrintWindow(hwnd 0x{:X}, hdc {}, {})", window.value, dc.value, flags))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  if (w == windows_.end()) return std::unexpected(win32_error(win32::invalid_window_handle));
  auto target = target_bitmap(dc);
  if (!target) return std::unexpected(target.error());
  Bitmap& bitmap = **target;
  const std::int32_t cw = std::min(width_of(w->second.rect), bitmap.width);
  const std::int32_t ch = std::min(height_of(w->second.rect), bitmap.height);
  for (std::int32_t row = 0; row < ch; ++row) {
    for (std::int32_t col = 0; col < cw; ++col) {
      put_color(bitmap.pixels.data() + (static_cast<std::size_t>(row) * bitmap.width + col) * 4, w->second.color);
    }
  }
  return {};
}

std::expected<Rect, WinError> FakeDesktop::get_window_rect(WindowHandle window) {
  if (auto e = script_.enter("GetWindowRect", fmt::format("GetWindowRect(hwnd 0x{:X})", window.value))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  if (w == windows_.end()) return std::unexpected(win32_error(win32::invalid_window_handle));
  return w->second.rect;
}

bool FakeDesktop::enum_display_monitors(const std::function<bool(MonitorHandle)>& proc) {
  if (script_.enter("EnumDisplayMonitors", "EnumDisplayMonitors(NULL, NULL)")) return false;
  std::vector<MonitorHandle> handles;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, info] : monitors_) handles.push_back(handle);
  }
  // The callback runs without the lock: it calls back into the desktop.
  for (const auto handle : handles) {
    if (!proc(handle)) break;
  }
  return true;
}

std::expected<MonitorInfo, WinError> FakeDesktop::get_monitor_info(MonitorHandle monitor) {
  if (auto e = script_.enter("GetMonitorInfoW", fmt::format("GetMonitorInfoW(hmonitor 0x{:X})", monitor.value))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  for (const auto& [handle, info] : monitors_) {
    if (handle == monitor) return info;
  }
  return std::unexpected(win32_error(win32::invalid_monitor_handle));
}

}  // namespace velto::platform::fake
