/*
 * Runs once at start: logs the start line and, for an unpackaged program only, removes the
 * leftovers of self-updates and of an older media runtime, then drops a staged update that is not
 * newer than the running version. Every file operation goes through the config's file and process
 * interfaces and its sleeper, so the whole pass can run against other implementations of them.
 * Failures are logged or ignored, never raised.
 */
#include "app/startup.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace velto::app {

namespace fs = std::filesystem;
using platform::FileKind;

namespace {

// Up to 20 deletion tries with 19 pauses of 150 ms between them, so at most about 2.85 s of
// waiting for each leftover copy.
constexpr int kDeleteAttempts = 20;
constexpr auto kDeletePause = std::chrono::milliseconds(150);

// The DLL name prefixes of the media runtime that older versions put beside
// the program.
constexpr std::array<std::string_view, 11> kRuntimePrefixes = {
    "gst", "libgst", "glib-", "intl-", "gobject-", "gmodule-", "gio-", "z-", "orc-", "ffi-", "pcre2-"};

// Folds only ASCII letters; every other byte, including UTF-8 sequences, passes unchanged.
std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<std::string> path_text(const std::expected<fs::path, std::error_code>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

bool is_directory(platform::Files& files, const fs::path& path) {
  return files.kind(path, true) == FileKind::Directory;
}

void remove_exe_copies(const StartupConfig& config, const fs::path& exe) {
  auto& files = *config.system.files;
  base::Sleeper& sleeper = config.sleeper ? *config.sleeper : base::system_sleeper();
  for (const std::string_view suffix : {".old", ".new"}) {
    const auto copy = update::path_with_suffix(exe, suffix);
    const auto kind = files.kind(copy, true);
    // A kind that cannot be read is treated like a missing file, and no deletion is tried.
    if (!kind || *kind == FileKind::Missing) continue;
    for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
      if (files.remove_file(copy)) {
        base::log::info(update::kTarget, "removed leftover {}", copy.string());
        break;
      }
      // No pause follows the last failed try; it ends with a warning instead.
      if (attempt == kDeleteAttempts) {
        base::log::warn(update::kTarget, "could not delete {}", copy.string());
      } else {
        sleeper.sleep_for(kDeletePause);
      }
    }
  }
}

// The entry of `folder` named `name` whatever its case, as the program's own
// file system compares names.
std::optional<fs::path> find_ignoring_case(platform::Files& files, const fs::path& folder, std::string_view name) {
  auto entries = files.list_dir(folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    // Only the entry's name is lowered, so `name` must already be lower case to be found.
    if (ascii_lower(base::to_valid_utf8(entry.path.filename().string())) == name) return entry.path;
  }
  return std::nullopt;
}

void tidy_program_folder(const StartupConfig& config, const fs::path& exe) {
  auto& files = *config.system.files;
  const auto folder = exe.parent_path();
  // An exe path with no folder part leaves nothing to tidy.
  if (folder.empty()) return;
  // Only the leftovers of the program's own payload: run from a folder of the
  // user's, nothing of theirs is touched.
  update::sweep_update_leftovers(config.system, folder, update::installed_payload(config.system, exe));

  // The older media runtime kept its plugins in "gst-plugins"; its DLLs go
  // only where that folder marks the runtime as having been installed.
  const auto plugins = find_ignoring_case(files, folder, "gst-plugins");
  // A plain file of that name is not taken as the marker, and then nothing further is removed.
  const bool had_runtime = plugins && is_directory(files, *plugins);
  if (had_runtime) (void)files.remove_all(*plugins);  // a link is removed itself, never followed
  // Without the marker the runtime DLLs are left alone, even when their prefixes match.
  if (!had_runtime) return;
  auto entries = files.list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const auto name = ascii_lower(base::to_valid_utf8(entry.path.filename().string()));
    // Names are compared lowered, so "GstFoo.DLL" matches the "gst" prefix and the ".dll" ending
    // as well.
    if (!name.ends_with(".dll")) continue;
    for (const auto prefix : kRuntimePrefixes) {
      if (name.starts_with(prefix)) {
        (void)files.remove_file(entry.path);
        break;
      }
    }
  }
}

void remove_update_folder(const StartupConfig& config) {
  auto& files = *config.system.files;
  const auto exe = config.system.process->exe_path();
  if (!exe) return;
  // This folder name is compared with its exact case, unlike "gst-plugins".
  const auto leftover = exe->parent_path() / "velto-update";
  if (!is_directory(files, leftover)) return;
  if (files.remove_all(leftover)) base::log::info(update::kTarget, "removed leftover {}", leftover.string());
}

}  // namespace

StartupConfig StartupConfig::current() { return {update::UpdateSystem::current(), nullptr}; }

void run_startup(const StartupConfig& config) {
  const auto& sys = config.system;
  base::log::info(app::kTarget, "Velto {} start exe={} cwd={}", update::kRunningVersion,
                  base::debug_optional_quoted(path_text(sys.process->exe_path())),
                  base::debug_optional_quoted(path_text(sys.process->current_dir())));
  // A packaged app stops after the start line; nothing in its folder is touched.
  if (!update::is_unpackaged(*sys.process)) return;

  if (const auto exe = sys.process->exe_path()) {
    remove_exe_copies(config, *exe);
    tidy_program_folder(config, *exe);
  }
  remove_update_folder(config);

  if (const auto staged = update::read_staged_version(sys)) {
    // An equal version is cleared too: only a strictly newer staged update is kept.
    if (update::parse_version(*staged) <= update::parse_version(update::kRunningVersion)) update::clear_staging(sys);
  }
}

}  // namespace velto::app
