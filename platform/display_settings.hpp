#pragma once
// The display settings query (EnumDisplaySettingsW with no device name and
// ENUM_CURRENT_SETTINGS): the current mode of the display the calling
// thread runs on.

#include <cstdint>

namespace velto::platform {

// The size of DEVMODEW, which goes in its dmSize field.
inline constexpr std::uint16_t devmodew_size = 220;

// The fields of DEVMODEW the program reads.
struct DevMode {
  std::uint16_t size = devmodew_size;   // dmSize
  std::uint32_t pels_width = 0;         // dmPelsWidth
  std::uint32_t pels_height = 0;        // dmPelsHeight
  std::uint32_t display_frequency = 0;  // dmDisplayFrequency, Hz; 0 or 1 mean the hardware's default
};

class DisplaySettings {
 public:
  virtual ~DisplaySettings() = default;
  // Fills `mode` and returns true, or returns false when the query failed.
  virtual bool enum_display_settings_current(DevMode& mode) = 0;
};

}  // namespace velto::platform
