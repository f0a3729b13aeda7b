#pragma once
// The current display mode of an X display, from RandR.

#include <memory>
#include <optional>
#include <string>

#include "platform/display_settings.hpp"

namespace velto::platform::linux_backend {

// Each query opens its own connection to `display` (as in $DISPLAY; absent:
// $DISPLAY) and closes it again: the query is rare and may come from any
// thread. No display to open answers as a failed query.
std::shared_ptr<DisplaySettings> make_x11_display_settings(std::optional<std::string> display = std::nullopt);

}  // namespace velto::platform::linux_backend
