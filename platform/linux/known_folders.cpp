/*
 * Resolves per-user state and configuration folders from environment variables, giving no path
 * when none of them is usable.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

namespace velto::platform {

namespace {

// The Windows-style variable wins whenever it is set, then the XDG variable if non-empty, then the
// relative folder under HOME if HOME is non-empty.
std::optional<std::filesystem::path> folder(const char* windows_name, const char* xdg_name, const char* home_relative) {
  if (const char* value = std::getenv(windows_name)) return std::filesystem::path(value);
  if (const char* xdg = std::getenv(xdg_name); xdg && *xdg) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  return folder("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> roaming_app_data() { return folder("APPDATA", "XDG_CONFIG_HOME", ".config"); }

}  // namespace velto::platform
