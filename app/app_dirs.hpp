#pragma once
// The program's folders under the user's application-data folders.

#include <filesystem>
#include <optional>

namespace velto::app {

// The roaming app data folder joined with "Velto" (prefs.txt, live.txt).
std::optional<std::filesystem::path> app_data_dir();

}  // namespace velto::app
