#pragma once
// Screen grabs with GDI: device contexts, DIB sections and block transfers
// from the screen into memory, as the fallback capture and the thumbnails use
// them.
//
// Contract (as on Windows):
// - Every object is used by one thread at a time; different objects may be
//   used from different threads at once.
// - A DIB section's pixel memory stays valid until DeleteObject of its bitmap.
// - A bitmap selected into a device context cannot be deleted or selected
//   into another one; DeleteDC leaves the bitmap it held alive.
// - Failures carry the error GetLastError would give.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/win_error.hpp"
#include "platform/win_types.hpp"

namespace velto::platform {

// HDC.
struct Hdc {
  std::uint64_t value = 0;
  friend auto operator<=>(const Hdc&, const Hdc&) = default;
};

// HGDIOBJ (a bitmap is one).
struct GdiObject {
  std::uint64_t value = 0;
  friend auto operator<=>(const GdiObject&, const GdiObject&) = default;
};

enum class StretchMode : std::int32_t {
  BlackOnWhite = 1,
  WhiteOnBlack = 2,
  ColorOnColor = 3,  // COLORONCOLOR: drops or repeats whole pixels
  Halftone = 4,
};

enum class RasterOp : std::uint32_t {
  SrcCopy = 0x00CC0020,  // SRCCOPY
};

enum class DibUsage : std::uint32_t {
  RgbColors = 0,  // DIB_RGB_COLORS
};

inline constexpr std::uint32_t bi_rgb = 0;
inline constexpr std::uint32_t pw_renderfullcontent = 2;

// BITMAPINFOHEADER.
struct BitmapInfoHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows top first
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = bi_rgb;
  std::uint32_t size_image = 0;
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t clr_used = 0;
  std::uint32_t clr_important = 0;
};

// What CreateDIBSection hands back: the bitmap and its pixel memory (4
// bytes a pixel for 32-bit sections: B, G, R, unused; rows without gaps).
struct DibSection {
  GdiObject bitmap;
  std::uint8_t* bits = nullptr;
};

class Gdi {
 public:
  virtual ~Gdi() = default;

  // GetDC: the device context of a window, or of the whole screen when `window` is absent.
  virtual std::expected<Hdc, WinError> get_dc(std::optional<WindowHandle> window) = 0;
  // ReleaseDC: false when `dc` is not a device context GetDC gave for `window`.
  virtual bool release_dc(std::optional<WindowHandle> window, Hdc dc) = 0;
  // CreateCompatibleDC: a memory device context holding a 1 × 1 stock bitmap.
  virtual std::expected<Hdc, WinError> create_compatible_dc(Hdc dc) = 0;
  // DeleteDC of a memory device context.
  virtual bool delete_dc(Hdc dc) = 0;
  // SetStretchBltMode: the previous mode.
  virtual std::expected<StretchMode, WinError> set_stretch_blt_mode(Hdc dc, StretchMode mode) = 0;
  // CreateDIBSection without a file mapping. Only 32-bit top-down sections
  // (negative height) are made; others fail as not supported.
  virtual std::expected<DibSection, WinError> create_dib_section(Hdc dc, const BitmapInfoHeader& header,
                                                                 DibUsage usage) = 0;
  // SelectObject of a bitmap into a memory device context: the object it replaced.
  virtual std::expected<GdiObject, WinError> select_object(Hdc dc, GdiObject object) = 0;
  // DeleteObject: false for an unknown object or a bitmap still selected.
  virtual bool delete_object(GdiObject object) = 0;
  // BitBlt of cx × cy pixels from (x_src, y_src) of `src` to (x, y) of `dst`.
  // Parts of the source outside the screen or window read as black.
  virtual std::expected<void, WinError> bit_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx,
                                                std::int32_t cy, Hdc src, std::int32_t x_src, std::int32_t y_src,
                                                RasterOp rop) = 0;
  // StretchBlt: the source rectangle scaled into the destination one with
  // the destination's stretch mode.
  virtual std::expected<void, WinError> stretch_blt(Hdc dst, std::int32_t x, std::int32_t y, std::int32_t cx,
                                                    std::int32_t cy, Hdc src, std::int32_t x_src, std::int32_t y_src,
                                                    std::int32_t cx_src, std::int32_t cy_src, RasterOp rop) = 0;
  // PrintWindow: the window draws itself into `dc` at (0, 0).
  virtual std::expected<void, WinError> print_window(WindowHandle window, Hdc dc, std::uint32_t flags) = 0;
  // GetWindowRect in screen coordinates.
  virtual std::expected<Rect, WinError> get_window_rect(WindowHandle window) = 0;
};

}  // namespace velto::platform
