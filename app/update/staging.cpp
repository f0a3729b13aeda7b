/*
 * Finds the update staging folder under local app data and answers what is staged, whether a
 * program file sits in its payload and whether its version beats the running one. It also empties
 * the stage, lists payload files relative to a base, and deletes the leftovers of the names
 * recorded beside the program. All file and process access goes through the UpdateSystem passed
 * in, and staging_mutex is the one lock its users share.
 */
#include "app/update/staging.hpp"

#include <charconv>

#include "app/app_dirs.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace velto::app::update {

namespace fs = std::filesystem;
using platform::FileKind;

UpdateSystem UpdateSystem::current() {
  return {platform::system_files(), platform::system_process(), platform::local_app_data()};
}

Version parse_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  // Every non-digit ends a piece, so "r1.2.3" starts with an empty one.
  for (std::size_t i = 0; i <= text.size() && index < 3; ++i) {
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') continue;
    const auto piece = text.substr(start, i - start);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // For "1..2" this stores 1, then 0 for the empty middle piece, then 2.
    parts[index++] = (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) ? 0 : value;
    start = i + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

bool is_unpackaged(platform::Process& process) {
  // Only this one no-package answer counts as unpackaged; any other answer counts as packaged.
  return process.get_current_package_full_name() == platform::appmodel_error_no_package;
}

bool is_unpackaged() { return is_unpackaged(*platform::system_process()); }

std::optional<fs::path> update_dir(const UpdateSystem& sys) {
  // Without a local app data folder there is no stage, so the payload and version paths are absent
  // too.
  if (!sys.local_app_data) return std::nullopt;
  return *sys.local_app_data / "Velto" / "update";
}

std::optional<fs::path> payload_dir(const UpdateSystem& sys) {
  auto dir = update_dir(sys);
  if (!dir) return std::nullopt;
  return *dir / "payload";
}

std::optional<fs::path> staged_version_path(const UpdateSystem& sys) {
  auto dir = update_dir(sys);
  if (!dir) return std::nullopt;
  return *dir / "version";
}

std::optional<std::string> read_staged_version(const UpdateSystem& sys) {
  const auto path = staged_version_path(sys);
  if (!path) return std::nullopt;
  auto text = read_own_file(*sys.files, *path, kVersionFileCap, kTarget);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool staged_exe_exists(const UpdateSystem& sys) {
  const auto payload = payload_dir(sys);
  if (!payload) return false;
  // Only a plain file counts; a folder, another kind or a failed query gives false.
  const auto kind = sys.files->kind(*payload / kExeName, true);
  return kind && *kind == FileKind::File;
}

bool staged_update_is_newer(const UpdateSystem& sys) {
  // A packaged install never reports a staged update, whatever the folder holds.
  if (!is_unpackaged(*sys.process)) return false;
  const auto staged = read_staged_version(sys);
  if (!staged) return false;
  // Fields compare in order, major first: staged "0.7.0" against running "0.6.5" is newer since 7
  // > 6, an equal "0.6.5" is not. The program file is looked for only after the version test
  // passes.
  return parse_version(*staged) > parse_version(kRunningVersion) && staged_exe_exists(sys);
}

bool staged_update_is_newer() { return staged_update_is_newer(UpdateSystem::current()); }

void clear_staging(const UpdateSystem& sys) {
  // The folder is recreated after removal so that later writers find it; both results are ignored.
  if (const auto dir = update_dir(sys)) {
    (void)sys.files->remove_all(*dir);
    (void)sys.files->create_dirs(*dir);
  }
  // Runs even without a stage folder, deleting the program path plus ".new", such as
  // velto.exe.new.
  if (auto exe = sys.process->exe_path()) (void)sys.files->remove_file(path_with_suffix(*exe, ".new"));
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  // Appending to the native string keeps any extension, so "velto.exe" with ".old" gives
  // "velto.exe.old" instead of replacing ".exe".
  auto text = path.native();
  text += suffix;
  return fs::path(std::move(text));
}

namespace {

// Recurses into folders and records every other entry, links included, relative to `base`; a
// failed listing at any depth ends the whole walk with its error text.
std::expected<void, std::string> walk(const UpdateSystem& sys, const fs::path& folder, const fs::path& base,
                                      std::vector<fs::path>& out) {
  auto entries = sys.files->list_dir(folder);
  if (!entries) return std::unexpected(platform::error_text(entries.error()));
  for (const auto& entry : *entries) {
    // Links are never walked: a link to a folder above would loop for ever.
    if (entry.kind == FileKind::Directory) {
      if (auto r = walk(sys, entry.path, base, out); !r) return r;
      continue;
    }
    auto relative = entry.path.lexically_relative(base);
    // Lexical only: with base /p, /p/a/b gives a/b, while an entry outside base starts with ".."
    // and is skipped.
    if (relative.empty() || *relative.begin() == "..") continue;
    out.push_back(std::move(relative));
  }
  return {};
}

// A relative path that stays inside its folder.
bool stays_inside(const fs::path& relative) {
  // Rooted paths, drive-prefixed ones on Windows among them, are refused along with empty ones.
  if (relative.empty() || relative.has_root_path()) return false;
  for (const auto& part : relative) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> list_payload_files(const UpdateSystem& sys, const fs::path& folder,
                                                                     const fs::path& base) {
  std::vector<fs::path> out;
  // On failure the partly filled list is dropped and only the error is returned.
  if (auto r = walk(sys, folder, base, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

void sweep_update_leftovers(const UpdateSystem& sys, const fs::path& folder, const std::vector<fs::path>& installed) {
  for (const auto& name : installed) {
    // Names that could reach outside `folder` are skipped, so nothing elsewhere is deleted.
    if (!stays_inside(name)) continue;
    for (const std::string_view suffix : {".old", ".new", ".old.bak"}) {
      const auto leftover = path_with_suffix(folder / name, suffix);
      const auto kind = sys.files->kind(leftover, false);
      // Folders with a leftover name stay; only files and links are removed, and errors are
      // ignored.
      if (kind && (*kind == FileKind::File || *kind == FileKind::Link)) (void)sys.files->remove_file(leftover);
    }
  }
}

std::vector<fs::path> installed_payload(const UpdateSystem& sys, const fs::path& exe) {
  std::vector<fs::path> names{exe.filename()};
  const auto record = sys.files->read_file(exe.parent_path() / kPayloadRecordName, kUpdateTextCap);
  // With no record, or an unreadable one, only the program file is returned.
  if (!record) return names;
  std::string_view text = *record;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = base::trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Each line is trimmed and normalised, so "lib/./a.dll" becomes "lib/a.dll"; a blank line
    // becomes an empty path, which stays_inside refuses.
    fs::path name = fs::path(std::string(line)).lexically_normal();
    // Only a repeat of the program's own name is dropped.
    if (stays_inside(name) && name != names.front()) names.push_back(std::move(name));
  }
  return names;
}

std::mutex& staging_mutex() {
  // A function-local static, so it is created on first use under the language's thread-safe
  // initialisation.
  static std::mutex mutex;
  return mutex;
}

}  // namespace velto::app::update
