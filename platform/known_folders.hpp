#pragma once
// The user's application-data folders: LOCALAPPDATA and APPDATA when set
// (taken as the system holds them, even empty). On Linux, where they are
// normally unset, the XDG folders stand in: $XDG_STATE_HOME (else
// ~/.local/state) for the local one, $XDG_CONFIG_HOME (else ~/.config) for the
// roaming one. Absent when none of them can be formed. Computes only.

#include <filesystem>
#include <optional>

namespace velto::platform {

std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> roaming_app_data();

}  // namespace velto::platform
