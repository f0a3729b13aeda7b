/*
 * Locates the program's folder under the roaming application-data folder and reads the program's
 * own files whole. A missing file is quietly absent; any other read failure is absent with a
 * warning naming the file.
 */
#include "app/app_dirs.hpp"

#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace velto::app {

std::optional<std::filesystem::path> app_data_dir() {
  auto roaming = platform::roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "Velto";
}

std::optional<std::string> read_own_file(platform::Files& files, const std::filesystem::path& path,
                                         std::uintmax_t limit, std::string_view target) {
  auto text = files.read_file(path, limit);
  if (text) return std::move(*text);
  if (text.error() != std::errc::no_such_file_or_directory) {
    base::log::warn(target, "{} not read: {}", path.string(), platform::error_text(text.error()));
  }
  return std::nullopt;
}

}  // namespace velto::app
