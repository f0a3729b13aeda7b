#pragma once
// A scriptable desktop for tests: a virtual screen of 32-bit pixels, its
// monitors and windows, answering the screen-grab and monitor services.
//
// Scripting: every call goes through `script()`, which records it as
// "Name(arguments)" and may fail it (script().fail("BitBlt", error, skip,
// times)). Calls that answer with a bool answer false when failed. Handles
// are numbered from 1 in the order objects are made, so a test can name
// them. Pixels are B, G, R, X bytes; a colour below is 0xXXRRGGBB.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/call_script.hpp"
#include "platform/gdi.hpp"
#include "platform/gdi_objects.hpp"
#include "platform/monitors.hpp"
#include "platform/pixel_copy.hpp"
#include "platform/top_windows.hpp"

namespace velto::platform::fake {

// What the window queries answer for one window.
struct FakeWindowProps {
  std::string title;                // UTF-8
  std::uint32_t process_id = 2000;  // 0: unknown
  bool tool_window = false;         // WS_EX_TOOLWINDOW
  bool visible = true;
  bool iconic = false;
};

class FakeDesktop final : public Gdi, public Monitors, public TopWindows {
 public:
  // A screen covering `bounds` (which may start left of or above 0), filled with `color`.
  explicit FakeDesktop(Rect bounds = Rect{0, 0, 1920, 1080}, std::uint32_t color = 0);

  CallScript& script() { return script_; }

  // The picture on the screen.
  void fill(const Rect& area, std::uint32_t color);
  std::uint32_t pixel_at(std::int32_t x, std::int32_t y) const;
  Rect screen_bounds() const;
  // Grows with every change of the picture (fill()).
  std::uint64_t generation() const;
  // The screen's pixels under `area` into rows `pitch` bytes apart (black off the screen).
  void copy_screen(const Rect& area, std::uint8_t* dst, std::size_t pitch) const;

  // Monitors in enumeration order.
  MonitorHandle add_monitor(const Rect& rect, bool primary = false);
  void set_monitor_rect(MonitorHandle monitor, const Rect& rect);
  void remove_monitor(MonitorHandle monitor);
  // A top-level window at `rect`. PrintWindow draws it as `color`; the
  // screen itself is left as it is (fill() paints what the screen shows).
  WindowHandle add_window(const Rect& rect, std::uint32_t color);
  void move_window(WindowHandle window, const Rect& rect);
  void close_window(WindowHandle window);
  void set_window_props(WindowHandle window, FakeWindowProps props);
  void set_current_process_id(std::uint32_t pid);

  // A CreateDIBSection that succeeds but hands out no pixel memory.
  void set_dib_without_memory(bool on);
  // Objects made and not yet freed (device contexts and bitmaps).
  std::size_t live_objects() const;
  // The stretch mode of a device context (BlackOnWhite when never set).
  std::optional<StretchMode> stretch_mode(Hdc dc) const;

  // Gdi
  std::expected<Hdc, WinError> get_dc(std::optional<WindowHandle> window) override;
  bool release_dc(std::optional<WindowHandle> window, Hdc dc) override;
  std::expected<Hdc, WinError> create_compatible_dc(Hdc dc) override;
  bool delete_dc(Hdc dc) override;
  std::expected<StretchMode, WinError> set_stretch_blt_mode(Hdc dc, StretchMode mode) override;
  std::expected<DibSection, WinError> create_dib_section(Hdc dc, const BitmapInfoHeader& header,
                                                         DibUsage usage) override;
  std::expected<GdiObject, WinError> select_object(Hdc dc, GdiObject object) override;
  bool delete_object(GdiObject object) override;
  std::expected<void, WinError> bit_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                        Hdc src, std::int32_t x_src, std::int32_t y_src, RasterOp rop) override;
  std::expected<void, WinError> stretch_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                                            Hdc src, std::int32_t x_src, std::int32_t y_src, std::int32_t cx_src,
                                            std::int32_t cy_src, RasterOp rop) override;
  std::expected<void, WinError> print_window(WindowHandle window, Hdc dc, std::uint32_t flags) override;
  std::expected<Rect, WinError> get_window_rect(WindowHandle window) override;

  // Monitors
  bool enum_display_monitors(const std::function<bool(MonitorHandle)>& proc) override;
  std::expected<MonitorInfo, WinError> get_monitor_info(MonitorHandle monitor) override;

  // TopWindows (windows in the order they were added; GetWindowRect as above)
  bool enum_windows(const std::function<bool(WindowHandle)>& proc) override;
  bool is_window_visible(WindowHandle window) override;
  bool is_iconic(WindowHandle window) override;
  std::uint32_t get_window_long(WindowHandle window, std::int32_t index) override;
  WindowThreadProcess get_window_thread_process_id(WindowHandle window) override;
  std::u16string get_window_text(WindowHandle window, std::size_t buffer_units) override;
  std::optional<MonitorHandle> monitor_from_window(WindowHandle window, MonitorDefault fallback) override;
  std::uint32_t get_current_process_id() override;

 private:
  using Objects = GdiObjectTable<std::vector<std::uint8_t>>;
  using Bitmap = Objects::Bitmap;
  struct Window {
    Rect rect;
    std::uint32_t color = 0;
    FakeWindowProps props;
    std::uint64_t order = 0;
  };
  // Where a source device context's pixels come from; false for unknown ones.
  bool source_of(Hdc dc, SourcePixels& out, std::int32_t& x_origin, std::int32_t& y_origin);

  CallScript script_;
  mutable std::mutex mutex_;
  Rect bounds_;
  std::vector<std::uint8_t> screen_;
  std::vector<std::pair<MonitorHandle, MonitorInfo>> monitors_;
  std::map<std::uint64_t, Window> windows_;
  Objects objects_;
  std::uint64_t next_window_ = 0x10010;
  std::uint64_t window_order_ = 0;
  std::uint64_t next_monitor_ = 0x20001;
  std::uint64_t generation_ = 0;
  std::uint32_t own_pid_ = 1000;
  bool dib_without_memory_ = false;
};

}  // namespace velto::platform::fake
