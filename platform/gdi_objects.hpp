#pragma once
// The GDI objects of a back end of the screen-grab service and the rules of
// their handles, kept once for all back ends: screen and memory device
// contexts and bitmaps share one run of handles numbered from 1, and every
// operation checks the kind of the handles it is given as GDI does (see the
// contract in platform/gdi.hpp). A back end brings how a bitmap keeps its
// pixels (`Storage`, whose `data()` is the first of width × height 32-bit
// pixels, rows without gaps, and stays put when the Storage is moved) and
// does the drawing itself.
//
// Not locked: the back end calls it with its own lock held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "platform/gdi.hpp"
#include "platform/pixel_copy.hpp"
#include "platform/win_error.hpp"
#include "platform/win_types.hpp"

namespace velto::platform {

// The rows of the section CreateDIBSection makes for `header` (only 32-bit
// top-down sections, of at most 1 GiB), or the error it fails with.
std::expected<std::int32_t, WinError> dib_section_rows(const BitmapInfoHeader& header);

template <class Storage>
class GdiObjectTable {
 public:
  struct ScreenDc {
    std::optional<WindowHandle> window;  // absent: the whole screen
    StretchMode mode = StretchMode::BlackOnWhite;
  };
  struct Bitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    Storage pixels;

    TargetPixels as_target() { return TargetPixels{pixels.data(), width, height, stride()}; }
    SourcePixels as_source() const { return SourcePixels{pixels.data(), Rect{0, 0, width, height}, stride()}; }
    std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
  };

  // GetDC, once the back end has found the window.
  Hdc add_screen_dc(std::optional<WindowHandle> window) { return Hdc{add(ScreenDc{window})}; }

  // ReleaseDC: only a device context GetDC gave for this very window.
  bool release_dc(std::optional<WindowHandle> window, Hdc dc) {
    const auto it = objects_.find(dc.value);
    if (it == objects_.end()) return false;
    const auto* screen = std::get_if<ScreenDc>(&it->second);
    if (screen == nullptr || screen->window != window) return false;
    objects_.erase(it);
    return true;
  }

  // CreateCompatibleDC of any device context: a memory device context
  // holding a stock 1 × 1 bitmap backed by `stock_pixels`, made just before
  // it (so the device context's handle is the stock bitmap's plus one).
  std::expected<Hdc, WinError> create_compatible_dc(Hdc dc, Storage stock_pixels) {
    const auto it = objects_.find(dc.value);
    if (it == objects_.end() || std::holds_alternative<BitmapEntry>(it->second)) {
      return std::unexpected(win32_error(win32::invalid_handle));
    }
    const std::uint64_t stock = add(BitmapEntry{Bitmap{1, 1, std::move(stock_pixels)}, 0, true});
    const std::uint64_t handle = add(MemoryDc{stock});
    std::get<BitmapEntry>(objects_.at(stock)).selected_into = handle;
    return Hdc{handle};
  }

  // DeleteDC of a memory device context. Its stock bitmap goes with it; a
  // bitmap selected in its place stays alive and may then be deleted.
  bool delete_dc(Hdc dc) {
    const auto it = objects_.find(dc.value);
    if (it == objects_.end()) return false;
    const auto* memory = std::get_if<MemoryDc>(&it->second);
    if (memory == nullptr) return false;
    if (const auto selected = objects_.find(memory->selected); selected != objects_.end()) {
      auto& bitmap = std::get<BitmapEntry>(selected->second);
      if (bitmap.stock) {
        objects_.erase(selected);
      } else {
        bitmap.selected_into = 0;
      }
    }
    objects_.erase(dc.value);
    return true;
  }

  // SetStretchBltMode of a screen or memory device context: the previous mode.
  std::expected<StretchMode, WinError> set_stretch_blt_mode(Hdc dc, StretchMode mode) {
    const auto it = objects_.find(dc.value);
    if (it == objects_.end()) return std::unexpected(win32_error(win32::invalid_handle));
    StretchMode* slot = nullptr;
    if (auto* m = std::get_if<MemoryDc>(&it->second)) slot = &m->mode;
    if (auto* s = std::get_if<ScreenDc>(&it->second)) slot = &s->mode;
    if (slot == nullptr) return std::unexpected(win32_error(win32::invalid_handle));
    return std::exchange(*slot, mode);
  }

  // The stretch mode of a device context; none for other handles.
  std::optional<StretchMode> stretch_mode(Hdc dc) const {
    const auto it = objects_.find(dc.value);
    if (it == objects_.end()) return std::nullopt;
    if (const auto* m = std::get_if<MemoryDc>(&it->second)) return m->mode;
    if (const auto* s = std::get_if<ScreenDc>(&it->second)) return s->mode;
    return std::nullopt;
  }

  // Whether `dc` names a live object of any kind (CreateDIBSection asks no more of it).
  bool contains(Hdc dc) const { return objects_.contains(dc.value); }

  // A DIB section, not selected anywhere.
  GdiObject add_bitmap(std::int32_t width, std::int32_t height, Storage pixels) {
    return GdiObject{add(BitmapEntry{Bitmap{width, height, std::move(pixels)}, 0, false})};
  }

  // SelectObject of a bitmap into a memory device context: the bitmap it
  // replaced. Selecting a bitmap again into the device context that holds it
  // answers that bitmap; into another one, an invalid parameter.
  std::expected<GdiObject, WinError> select_object(Hdc dc, GdiObject object) {
    const auto dc_it = objects_.find(dc.value);
    const auto obj_it = objects_.find(object.value);
    if (dc_it == objects_.end() || obj_it == objects_.end()) return std::unexpected(win32_error(win32::invalid_handle));
    auto* memory = std::get_if<MemoryDc>(&dc_it->second);
    auto* bitmap = std::get_if<BitmapEntry>(&obj_it->second);
    if (memory == nullptr || bitmap == nullptr) return std::unexpected(win32_error(win32::invalid_handle));
    if (bitmap->selected_into == dc.value) return object;
    if (bitmap->selected_into != 0) return std::unexpected(win32_error(win32::invalid_parameter));
    const std::uint64_t previous = memory->selected;
    if (auto it = objects_.find(previous); it != objects_.end()) std::get<BitmapEntry>(it->second).selected_into = 0;
    memory->selected = object.value;
    bitmap->selected_into = dc.value;
    return GdiObject{previous};
  }

  // DeleteObject of a bitmap not selected into any device context.
  bool delete_object(GdiObject object) {
    const auto it = objects_.find(object.value);
    if (it == objects_.end()) return false;
    const auto* bitmap = std::get_if<BitmapEntry>(&it->second);
    if (bitmap == nullptr || bitmap->selected_into != 0) return false;
    objects_.erase(it);
    return true;
  }

  // The bitmap a transfer into `dc` draws on: the one selected into a memory
  // device context. Drawing onto the screen itself is never asked for.
  std::expected<Bitmap*, WinError> target(Hdc dc) {
    const auto it = objects_.find(dc.value);
    if (it == objects_.end()) return std::unexpected(win32_error(win32::invalid_handle));
    Bitmap* bitmap = selected_bitmap(dc);
    if (bitmap == nullptr) return std::unexpected(win32_error(win32::not_supported));
    return bitmap;
  }

  // The bitmap selected into a memory device context; null for other handles.
  Bitmap* selected_bitmap(Hdc dc) {
    const auto it = objects_.find(dc.value);
    if (it == objects_.end()) return nullptr;
    const auto* memory = std::get_if<MemoryDc>(&it->second);
    if (memory == nullptr) return nullptr;
    return &std::get<BitmapEntry>(objects_.at(memory->selected)).bitmap;
  }

  // A device context GetDC gave; null for other handles.
  const ScreenDc* screen_dc(Hdc dc) const {
    const auto it = objects_.find(dc.value);
    return it == objects_.end() ? nullptr : std::get_if<ScreenDc>(&it->second);
  }

  // Objects made and not yet freed, stock bitmaps left out (they go with their device context).
  std::size_t live_objects() const {
    std::size_t n = 0;
    for (const auto& [handle, object] : objects_) {
      if (const auto* bitmap = std::get_if<BitmapEntry>(&object); bitmap != nullptr && bitmap->stock) continue;
      ++n;
    }
    return n;
  }

  // Frees every object (a back end whose storage needs its lock does this under it).
  void clear() { objects_.clear(); }

 private:
  struct MemoryDc {
    std::uint64_t selected = 0;  // always a live bitmap: the stock one or a section
    StretchMode mode = StretchMode::BlackOnWhite;
  };
  struct BitmapEntry {
    Bitmap bitmap;
    std::uint64_t selected_into = 0;  // 0: in no device context
    bool stock = false;
  };
  using Object = std::variant<ScreenDc, MemoryDc, BitmapEntry>;

  std::uint64_t add(Object object) {
    const std::uint64_t handle = next_handle_++;
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  std::map<std::uint64_t, Object> objects_;
  std::uint64_t next_handle_ = 1;
};

}  // namespace velto::platform
