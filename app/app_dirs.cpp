#include "app/app_dirs.hpp"

#include "platform/known_folders.hpp"

namespace velto::app {

std::optional<std::filesystem::path> app_data_dir() {
  auto roaming = platform::roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "Velto";
}

}  // namespace velto::app
