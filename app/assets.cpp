/*
 * Serves icon bytes built into the program: the logo at one fixed path, other icons from the icon
 * table by exact path.
 */
#include "app/assets.hpp"

#include "app/icons.hpp"

namespace velto::app {

std::optional<std::span<const std::uint8_t>> EmbeddedAssets::load(std::string_view path) const {
  if (path == "icons/velto.png") return icons::logo_png();
  if (const icons::Icon* icon = icons::find(path)) return icon->file;
  return std::nullopt;
}

std::vector<std::string> EmbeddedAssets::list(std::string_view) const { return {}; }

}  // namespace velto::app
