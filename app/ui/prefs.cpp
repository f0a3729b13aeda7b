/*
 * Finds prefs.txt in the app data folder, and reads and writes the settings panel's choices as
 * newline-ended lines in a fixed order: resolution, fps, bitrate label, encoder, and a
 * one-character flag for exclude_discord. Reading starts from the caller's defaults and replaces
 * only the lines that are present, so a short file keeps the later defaults. Writing uses the same
 * order, so the two functions must change together.
 */
#include "app/ui/prefs.hpp"

#include <string_view>
#include <system_error>
#include <vector>

#include "app/app_dirs.hpp"
#include "app/ui/presets.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace velto::ui {

namespace fs = std::filesystem;

std::optional<fs::path> prefs_path() {
  auto dir = app::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "prefs.txt";
}

Preferences read_preferences(const std::optional<fs::path>& path, const Preferences& defaults) {
  Preferences out = defaults;
  if (!path) return out;
  const auto read = app::read_own_file(*platform::system_files(), *path, kPrefsFileLimit, "velto::ui");
  if (!read) return out;
  const std::string& text = *read;
  if (!base::is_valid_utf8(text)) return out;

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // This splits on '\n'. A last line without a newline still counts, and a final newline adds no
  // empty line: "a\r\nb\n" gives "a" and "b".
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // One '\r' is stripped only when a '\n' follows, so a lone '\r' at the very end of the file
    // stays in the line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (lines.size() > 0) out.resolution = std::string(base::trim_white_space(lines[0]));
  if (lines.size() > 1) out.fps = std::string(base::trim_white_space(lines[1]));
  if (lines.size() > 2) {
    // Taken as it stands: a blank before "alto" makes it another word.
    const std::string level(lines[2]);
    out.bitrate_level = bitrate_level(&level);
  }
  if (lines.size() > 3) out.encoder = std::string(base::trim_white_space(lines[3]));
  if (lines.size() > 4) {
    const std::string_view flag = base::trim_white_space(lines[4]);
    // Only a one-character value changes the flag: "0" clears it and any other single character
    // sets it. An empty or longer value keeps the default.
    if (base::utf8_length(flag) == 1) out.exclude_discord = flag != "0";
  }
  return out;
}

void write_preferences(const std::optional<fs::path>& path, const Preferences& prefs) {
  if (!path) return;
  // Errors from creating the folder and from writing the file are both discarded.
  auto& files = *platform::system_files();
  (void)files.create_dirs(path->parent_path());
  std::string content;
  // This order is the line index read_preferences expects. bitrate_label turns an out-of-range
  // level into the middle label.
  for (std::string_view v :
       {std::string_view(prefs.resolution), std::string_view(prefs.fps), bitrate_label(prefs.bitrate_level),
        std::string_view(prefs.encoder), std::string_view(prefs.exclude_discord ? "1" : "0")}) {
    content += v;
    content += '\n';
  }
  (void)files.write_file(*path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

}  // namespace velto::ui
