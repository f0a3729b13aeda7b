#pragma once
// The program's folders under the user's application-data folders, and the
// reading of its own small files there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {
class Files;
}

namespace velto::app {

// The roaming app data folder joined with "Velto" (prefs.txt, live.txt).
std::optional<std::filesystem::path> app_data_dir();

// One of the program's own files read whole (prefs.txt, live.txt, the staged
// update's version). A missing file is absent quietly; one that cannot be
// used — not a regular file, longer than `limit`, unreadable — is absent
// with a warning under `target` that names it. Never waits on the path.
std::optional<std::string> read_own_file(platform::Files& files, const std::filesystem::path& path,
                                         std::uintmax_t limit, std::string_view target);

}  // namespace velto::app
