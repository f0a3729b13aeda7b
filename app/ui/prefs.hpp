#pragma once
// prefs.txt: the quality choices of the settings panel, kept between runs
// as five lines of UTF-8 text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::ui {

struct Preferences {
  std::string resolution;  // "480p", "1080p" or "1440p"
  std::string fps;         // "30", "60" or "120"
  int bitrate_level = 1;   // 0 "baixo", 1 "médio", 2 "alto"
  std::string encoder;     // "CPU", "GPU" or "GPU+"
  bool exclude_discord = true;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The longest prefs.txt that is read; a longer one gives the defaults.
inline constexpr std::uintmax_t kPrefsFileLimit = 64 * 1024;

// The app data folder joined with "prefs.txt"; absent without that folder.
std::optional<std::filesystem::path> prefs_path();

// The file's values over `defaults`, line by line; a missing or unreadable
// file, one that is not a regular file or longer than kPrefsFileLimit, or one
// that is not UTF-8, gives the defaults. The labels are not
// checked here.
Preferences read_preferences(const std::optional<std::filesystem::path>& path, const Preferences& defaults);

// Writes the five lines, creating the folder; failures are silent.
void write_preferences(const std::optional<std::filesystem::path>& path, const Preferences& prefs);

}  // namespace velto::ui
