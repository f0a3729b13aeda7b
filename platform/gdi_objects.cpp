#include "platform/gdi_objects.hpp"

namespace velto::platform {

namespace {

// Larger pictures than this are refused as out of memory, as a real system would.
constexpr std::uint64_t max_dib_bytes = std::uint64_t{1} << 30;

}  // namespace

std::expected<std::int32_t, WinError> dib_section_rows(const BitmapInfoHeader& h) {
  if (h.size != 40 || h.width <= 0 || h.height == 0 || h.planes != 1 || h.bit_count != 32 || h.compression != bi_rgb) {
    return std::unexpected(win32_error(win32::invalid_parameter));
  }
  if (h.height > 0) return std::unexpected(win32_error(win32::not_supported));
  const auto rows = static_cast<std::uint64_t>(-std::int64_t{h.height});
  if (rows > max_dib_bytes / 4 / static_cast<std::uint64_t>(h.width)) {
    return std::unexpected(win32_error(win32::not_enough_memory));
  }
  return static_cast<std::int32_t>(rows);
}

}  // namespace velto::platform
