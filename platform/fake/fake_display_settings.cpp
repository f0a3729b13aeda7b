/*
 * Answers the current-mode query with the width, height and frequency a test set, under the same
 * mutex set_mode takes.
 */
#include "platform/fake/fake_display_settings.hpp"

#include <fmt/format.h>

namespace velto::platform::fake {

bool FakeDisplaySettings::enum_display_settings_current(DevMode& mode) {
  if (script_.enter("EnumDisplaySettingsW",
                    fmt::format("EnumDisplaySettingsW(NULL, ENUM_CURRENT_SETTINGS, dmSize={})", mode.size))) {
    return false;
  }
  // A dmSize other than devmodew_size answers false and leaves every field of mode unchanged.
  if (mode.size != devmodew_size) return false;
  std::lock_guard lock(mutex_);
  mode.pels_width = width_;
  mode.pels_height = height_;
  mode.display_frequency = frequency_;
  return true;
}

}  // namespace velto::platform::fake
