/*
 * Simulates a desktop for tests with a screen buffer of 4 bytes per pixel covering bounds_,
 * monitors in insertion order, windows keyed by handle with a creation counter, and a GDI object
 * table. Each system-style call first passes through script_.enter(), which logs its formatted
 * text and may hand back a planned error. That error is returned before mutex_ is taken or any
 * state is touched. Blits read either a bitmap selected into the source device context or the
 * shared screen buffer shifted by a window's position, and write into the destination's selected
 * bitmap.
 */
#include "platform/fake/fake_desktop.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/pixel_copy.hpp"
#include "platform/utf16.hpp"

namespace velto::platform::fake {

namespace {

// The window argument as logged: a hex handle, or NULL when the call names no window.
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
  // Reached only for a value outside the four named modes.
  return "?";
}

// SRCCOPY is the only name here, and it is also the only operation the blits accept.
std::string_view rop_name(RasterOp rop) { return rop == RasterOp::SrcCopy ? "SRCCOPY" : "?"; }

// Stores a 0xXXRRGGBB colour low byte first, so memory holds B, G, R, X; e.g. 0x00112233 gives 33
// 22 11 00.
void put_color(std::uint8_t* p, std::uint32_t color) {
  p[0] = static_cast<std::uint8_t>(color);
  p[1] = static_cast<std::uint8_t>(color >> 8);
  p[2] = static_cast<std::uint8_t>(color >> 16);
  p[3] = static_cast<std::uint8_t>(color >> 24);
}

// Negative for a rectangle whose right is left of its left; the constructor clamps this and the
// pixel loops simply run zero times.
std::int32_t width_of(const Rect& r) { return r.right - r.left; }
std::int32_t height_of(const Rect& r) { return r.bottom - r.top; }

}  // namespace

// Sizes the screen with negative extents clamped to 0; e.g. a screen from x -100 to 100 and y 0 to
// 50 takes 200*50*4 = 40000 bytes.
FakeDesktop::FakeDesktop(Rect bounds, std::uint32_t color)
    : bounds_(bounds),
      screen_(static_cast<std::size_t>(std::max(width_of(bounds), 0)) *
              static_cast<std::size_t>(std::max(height_of(bounds), 0)) * 4) {
  // Painting goes through fill(), so a newly built desktop already reports generation 1.
  fill(bounds, color);
}

void FakeDesktop::fill(const Rect& area, std::uint32_t color) {
  std::lock_guard lock(mutex_);
  // The generation grows even when the area misses the screen, so every fill() counts as a change.
  ++generation_;
  // Only the part of the area inside the screen is painted. Offsets are taken from bounds_'s
  // top-left corner, which may be negative; e.g. x -100 on a screen starting at -100 is byte 0 of
  // its row.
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
  // Points off the screen read as 0 instead of failing.
  if (x < bounds_.left || x >= bounds_.right || y < bounds_.top || y >= bounds_.bottom) return 0;
  // Row y lies (y - top) rows of width*4 bytes down. The four bytes are then put back together as
  // 0xXXRRGGBB, the reverse of put_color.
  const std::uint8_t* p = screen_.data() + static_cast<std::size_t>(y - bounds_.top) * width_of(bounds_) * 4 +
                          static_cast<std::size_t>(x - bounds_.left) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Rect FakeDesktop::screen_bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

std::uint64_t FakeDesktop::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void FakeDesktop::copy_screen(const Rect& area, std::uint8_t* dst, std::size_t pitch) const {
  std::lock_guard lock(mutex_);
  // The source is the whole screen buffer addressed in screen coordinates, and the target is
  // exactly the area's size, so screen point (area.left, area.top) lands on dst's first pixel.
  const SourcePixels source{screen_.data(), bounds_, static_cast<std::size_t>(width_of(bounds_)) * 4};
  copy_pixels(source, area.left, area.top, TargetPixels{dst, width_of(area), height_of(area), pitch}, 0, 0,
              width_of(area), height_of(area));
}

MonitorHandle FakeDesktop::add_monitor(const Rect& rect, bool primary) {
  std::lock_guard lock(mutex_);
  // Handles are consecutive from next_monitor_'s starting value, and a removed monitor's handle is
  // not handed out again.
  const MonitorHandle handle{next_monitor_++};
  // The work area starts equal to the monitor area, and the primary flag is the only flag ever
  // set.
  monitors_.push_back({handle, MonitorInfo{rect, rect, primary ? monitorinfof_primary : 0}});
  return handle;
}

void FakeDesktop::set_monitor_rect(MonitorHandle monitor, const Rect& rect) {
  std::lock_guard lock(mutex_);
  for (auto& [handle, info] : monitors_) {
    // Both the monitor and work rectangles take the new rect; an unknown handle changes nothing.
    if (handle == monitor) info.monitor = info.work = rect;
  }
}

void FakeDesktop::remove_monitor(MonitorHandle monitor) {
  std::lock_guard lock(mutex_);
  std::erase_if(monitors_, [&](const auto& entry) { return entry.first == monitor; });
}

WindowHandle FakeDesktop::add_window(const Rect& rect, std::uint32_t color) {
  std::lock_guard lock(mutex_);
  // Handles step by 0x10 from next_window_. window_order_ records creation order, which
  // enum_windows sorts by, because the map itself is ordered by handle.
  const WindowHandle handle{next_window_};
  next_window_ += 0x10;
  // Props start at their defaults (visible, process 2000, no title) until set_window_props.
  windows_[handle.value] = Window{rect, color, FakeWindowProps{}, window_order_++};
  return handle;
}

void FakeDesktop::set_window_props(WindowHandle window, FakeWindowProps props) {
  std::lock_guard lock(mutex_);
  // As in move_window, an unknown handle is ignored rather than reported.
  if (auto it = windows_.find(window.value); it != windows_.end()) it->second.props = std::move(props);
}

void FakeDesktop::set_current_process_id(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  own_pid_ = pid;
}

void FakeDesktop::move_window(WindowHandle window, const Rect& rect) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window.value); it != windows_.end()) it->second.rect = rect;
}

void FakeDesktop::close_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  // Afterwards, calls naming this handle fail as an invalid window, and a device context got for
  // it no longer works as a blit source.
  windows_.erase(window.value);
}

void FakeDesktop::set_dib_without_memory(bool on) {
  std::lock_guard lock(mutex_);
  dib_without_memory_ = on;
}

// These test queries go around the script, so they are neither recorded nor failable.
std::size_t FakeDesktop::live_objects() const {
  std::lock_guard lock(mutex_);
  return objects_.live_objects();
}

std::optional<StretchMode> FakeDesktop::stretch_mode(Hdc dc) const {
  std::lock_guard lock(mutex_);
  return objects_.stretch_mode(dc);
}

std::expected<Hdc, WinError> FakeDesktop::get_dc(std::optional<WindowHandle> window) {
  if (auto e = script_.enter("GetDC", fmt::format("GetDC({})", window_text(window)))) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  // A given window must still exist. Without a window, the device context reads the whole screen
  // (see source_of).
  if (window && !windows_.contains(window->value)) return std::unexpected(win32_error(win32::invalid_window_handle));
  return objects_.add_screen_dc(window);
}

bool FakeDesktop::release_dc(std::optional<WindowHandle> window, Hdc dc) {
  // A scripted failure answers false and leaves the device context in the table, so live_objects()
  // still counts it.
  if (script_.enter("ReleaseDC", fmt::format("ReleaseDC({}, hdc {})", window_text(window), dc.value))) return false;
  std::lock_guard lock(mutex_);
  return objects_.release_dc(window, dc);
}

std::expected<Hdc, WinError> FakeDesktop::create_compatible_dc(Hdc dc) {
  if (auto e = script_.enter("CreateCompatibleDC", fmt::format("CreateCompatibleDC(hdc {})", dc.value))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // The new device context gets a zeroed buffer of one pixel's 4 bytes.
  return objects_.create_compatible_dc(dc, std::vector<std::uint8_t>(4, 0));
}

bool FakeDesktop::delete_dc(Hdc dc) {
  if (script_.enter("DeleteDC", fmt::format("DeleteDC(hdc {})", dc.value))) return false;
  std::lock_guard lock(mutex_);
  return objects_.delete_dc(dc);
}

std::expected<StretchMode, WinError> FakeDesktop::set_stretch_blt_mode(Hdc dc, StretchMode mode) {
  if (auto e =
          script_.enter("SetStretchBltMode", fmt::format("SetStretchBltMode(hdc {}, {})", dc.value, mode_name(mode)))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  return objects_.set_stretch_blt_mode(dc, mode);
}

std::expected<DibSection, WinError> FakeDesktop::create_dib_section(Hdc dc, const BitmapInfoHeader& h, DibUsage usage) {
  if (auto e = script_.enter("CreateDIBSection",
                             fmt::format("CreateDIBSection(hdc {}, {} {}x{} planes={} bpp={} compression={}, {})",
                                         dc.value, h.size, h.width, h.height, h.planes, h.bit_count, h.compression,
                                         usage == DibUsage::RgbColors ? "DIB_RGB_COLORS" : "?"))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // The device context must exist before any bitmap is made.
  if (!objects_.contains(dc)) return std::unexpected(win32_error(win32::invalid_handle));
  // dib_section_rows derives the row count from the header and may refuse it; its error is passed
  // on unchanged.
  const auto rows = dib_section_rows(h);
  if (!rows) return std::unexpected(rows.error());
  // Zeroed width*rows*4 bytes; e.g. 640 by 480 gives 1228800 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(h.width) * static_cast<std::size_t>(*rows) * 4, 0);
  // Moving the vector leaves its memory where it is.
  std::uint8_t* bits = dib_without_memory_ ? nullptr : pixels.data();
  // With dib_without_memory_ set, the bitmap is still created and counted; only the pointer handed
  // back is null.
  return DibSection{objects_.add_bitmap(h.width, *rows, std::move(pixels)), bits};
}

std::expected<GdiObject, WinError> FakeDesktop::select_object(Hdc dc, GdiObject object) {
  if (auto e = script_.enter("SelectObject", fmt::format("SelectObject(hdc {}, obj {})", dc.value, object.value))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  return objects_.select_object(dc, object);
}

bool FakeDesktop::delete_object(GdiObject object) {
  if (script_.enter("DeleteObject", fmt::format("DeleteObject(obj {})", object.value))) return false;
  std::lock_guard lock(mutex_);
  return objects_.delete_object(object);
}

// Runs under the lock the blits already hold, so it takes none itself. Origins are zeroed first so
// they are defined on every return. A bitmap selected into the device context takes precedence
// over the screen.
bool FakeDesktop::source_of(Hdc dc, SourcePixels& out, std::int32_t& x_origin, std::int32_t& y_origin) {
  x_origin = 0;
  y_origin = 0;
  if (const Bitmap* bitmap = objects_.selected_bitmap(dc)) {
    out = bitmap->as_source();
    return true;
  }
  const auto* screen = objects_.screen_dc(dc);
  if (screen == nullptr) return false;
  out = SourcePixels{screen_.data(), bounds_, static_cast<std::size_t>(width_of(bounds_)) * 4};
  if (screen->window) {
    const auto w = windows_.find(screen->window->value);
    // A device context whose window has been closed stops being a source.
    if (w == windows_.end()) return false;
    // A window's device context shows the screen at the window's place.
    x_origin = w->second.rect.left;
    y_origin = w->second.rect.top;
  }
  return true;
}

std::expected<void, WinError> FakeDesktop::bit_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx,
                                                   std::int32_t cy, Hdc src, std::int32_t x_src, std::int32_t y_src,
                                                   RasterOp rop) {
  if (auto e = script_.enter("BitBlt", fmt::format("BitBlt(hdc {}, {}, {}, {}, {}, hdc {}, {}, {}, {})", dst.value, x,
                                                   y, cx, cy, src.value, x_src, y_src, rop_name(rop)))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // Any raster op other than SRCCOPY fails before either device context is looked up.
  if (rop != RasterOp::SrcCopy) return std::unexpected(win32_error(win32::invalid_parameter));
  // The destination needs a bitmap to write into; otherwise objects_.target supplies the error.
  auto target = objects_.target(dst);
  if (!target) return std::unexpected(target.error());
  SourcePixels source;
  std::int32_t ox = 0, oy = 0;
  if (!source_of(src, source, ox, oy)) return std::unexpected(win32_error(win32::invalid_handle));
  // The window origin is added to the source point; e.g. a window at left 100 and top 50, with
  // x_src 10 and y_src 5, is read from screen point (110, 55).
  copy_pixels(source, ox + x_src, oy + y_src, (*target)->as_target(), x, y, cx, cy);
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
  // Unlike bit_blt, a zero or negative size on either side fails here, so flipping through
  // negative extents is refused.
  if (rop != RasterOp::SrcCopy || cx <= 0 || cy <= 0 || cx_src <= 0 || cy_src <= 0) {
    return std::unexpected(win32_error(win32::invalid_parameter));
  }
  auto target = objects_.target(dst);
  if (!target) return std::unexpected(target.error());
  SourcePixels source;
  std::int32_t ox = 0, oy = 0;
  if (!source_of(src, source, ox, oy)) return std::unexpected(win32_error(win32::invalid_handle));
  // stretch_pixels maps the cx_src by cy_src source rectangle onto cx by cy without consulting the
  // device context's stretch mode.
  stretch_pixels(source, ox + x_src, oy + y_src, cx_src, cy_src, (*target)->as_target(), x, y, cx, cy);
  return {};
}

std::expected<void, WinError> FakeDesktop::print_window(WindowHandle window, Hdc dc, std::uint32_t flags) {
  if (auto e = script_.enter("PrintWindow",
                             fmt::format("PrintWindow(hwnd 0x{:X}, hdc {}, {})", window.value, dc.value, flags))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  // The flags and the screen contents play no part: the window is drawn as its own colour.
  if (w == windows_.end()) return std::unexpected(win32_error(win32::invalid_window_handle));
  auto target = objects_.target(dc);
  if (!target) return std::unexpected(target.error());
  Bitmap& bitmap = **target;
  // Only the overlap of window size and bitmap size is painted, from the bitmap's top-left corner.
  // E.g. a 300x200 window into a 256x256 bitmap fills 256x200, and the rest keeps its pixels.
  const std::int32_t cw = std::min(width_of(w->second.rect), bitmap.width);
  const std::int32_t ch = std::min(height_of(w->second.rect), bitmap.height);
  for (std::int32_t row = 0; row < ch; ++row) {
    for (std::int32_t col = 0; col < cw; ++col) {
      // Rows are bitmap.width*4 bytes apart, with no padding.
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
  // The rect as last set by add_window or move_window.
  return w->second.rect;
}

bool FakeDesktop::enum_display_monitors(const std::function<bool(MonitorHandle)>& proc) {
  // A scripted failure answers false without calling proc.
  if (script_.enter("EnumDisplayMonitors", "EnumDisplayMonitors(NULL, NULL)")) return false;
  std::vector<MonitorHandle> handles;
  {
    std::lock_guard lock(mutex_);
    // Handles are copied first, so monitors the callback adds or removes do not disturb this pass.
    for (const auto& [handle, info] : monitors_) handles.push_back(handle);
  }
  // The callback runs without the lock: it calls back into the desktop.
  for (const auto handle : handles) {
    // A false from proc ends the enumeration early, but the call still answers true.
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
  // Reached for a handle never added or already removed.
  return std::unexpected(win32_error(win32::invalid_monitor_handle));
}

}  // namespace velto::platform::fake

namespace velto::platform::fake {

bool FakeDesktop::enum_windows(const std::function<bool(WindowHandle)>& proc) {
  if (script_.enter("EnumWindows", "EnumWindows()")) return false;
  std::vector<std::pair<std::uint64_t, WindowHandle>> order;
  {
    std::lock_guard lock(mutex_);
    // Creation order numbers are unique, so the sort below never has to compare handles.
    for (const auto& [handle, window] : windows_) order.emplace_back(window.order, WindowHandle{handle});
  }
  // Sorting by the first member restores creation order.
  std::sort(order.begin(), order.end());
  // The callback runs without the lock: it calls back into the desktop.
  for (const auto& [n, handle] : order) {
    if (!proc(handle)) break;
  }
  return true;
}

bool FakeDesktop::is_window_visible(WindowHandle window) {
  if (script_.enter("IsWindowVisible", fmt::format("IsWindowVisible(hwnd 0x{:X})", window.value))) return false;
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  // A closed or unknown window reads as not visible, the same as a hidden one.
  return w != windows_.end() && w->second.props.visible;
}

bool FakeDesktop::is_iconic(WindowHandle window) {
  if (script_.enter("IsIconic", fmt::format("IsIconic(hwnd 0x{:X})", window.value))) return false;
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  return w != windows_.end() && w->second.props.iconic;
}

std::uint32_t FakeDesktop::get_window_long(WindowHandle window, std::int32_t index) {
  if (script_.enter("GetWindowLongW", fmt::format("GetWindowLongW(hwnd 0x{:X}, {})", window.value, index))) return 0;
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  // Only GWL_EXSTYLE is answered, and only its tool-window bit; any other index or an unknown
  // window gives 0.
  if (w == windows_.end() || index != gwl_exstyle) return 0;
  return w->second.props.tool_window ? ws_ex_toolwindow : 0;
}

WindowThreadProcess FakeDesktop::get_window_thread_process_id(WindowHandle window) {
  if (script_.enter("GetWindowThreadProcessId", fmt::format("GetWindowThreadProcessId(hwnd 0x{:X})", window.value))) {
    return {};
  }
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  if (w == windows_.end()) return {};
  // The first field is the process id plus one and the second the process id itself, e.g. 2001 and
  // 2000 with default props. An unknown window gives a default-constructed value.
  return WindowThreadProcess{w->second.props.process_id + 1, w->second.props.process_id};
}

std::u16string FakeDesktop::get_window_text(WindowHandle window, std::size_t buffer_units) {
  if (script_.enter("GetWindowTextW", fmt::format("GetWindowTextW(hwnd 0x{:X}, {})", window.value, buffer_units))) {
    return {};
  }
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  // A zero-unit buffer has no room even for the terminator, so it gets nothing.
  if (w == windows_.end() || buffer_units == 0) return {};
  auto text = to_utf16(w->second.props.title);
  // One unit is kept for the terminator, so a 5-unit buffer returns at most 4 UTF-16 units of the
  // title.
  if (text.size() > buffer_units - 1) text.resize(buffer_units - 1);
  return text;
}

std::optional<MonitorHandle> FakeDesktop::monitor_from_window(WindowHandle window, MonitorDefault fallback) {
  if (script_.enter("MonitorFromWindow", fmt::format("MonitorFromWindow(hwnd 0x{:X}, {})", window.value,
                                                     static_cast<std::uint32_t>(fallback)))) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(window.value);
  // An unknown window answers no monitor, whatever the fallback.
  if (w == windows_.end()) return std::nullopt;
  std::vector<MonitorArea> areas;
  // Candidates use the monitor rectangles, not the work areas, with primary taken from the flags.
  // monitor_from_rect then picks one by the window's rect and the fallback rule.
  for (const auto& [handle, info] : monitors_) {
    areas.push_back(MonitorArea{handle, info.monitor, (info.flags & monitorinfof_primary) != 0});
  }
  return monitor_from_rect(w->second.rect, areas, fallback);
}

// Neither recorded nor failable; answers 1000 until set_current_process_id changes it.
std::uint32_t FakeDesktop::get_current_process_id() {
  std::lock_guard lock(mutex_);
  return own_pid_;
}

}  // namespace velto::platform::fake
