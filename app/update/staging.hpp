#pragma once
// The update staging folder under the local app data folder and the small
// operations on it: where it is, what is staged, whether it is newer, how to
// empty it, how versions compare, how the payload is listed and how the
// leftovers of earlier updates are swept. Log target "velto::update".

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {
class Files;
class Process;
}  // namespace velto::platform

namespace velto::app::update {

inline constexpr std::string_view kTarget = "velto::update";
inline constexpr std::string_view kRunningVersion = "0.6.5";
inline constexpr std::string_view kExeName = "velto.exe";
inline constexpr std::string_view kArchiveName = "velto-windows.zip";
// What a staged update keeps beside its payload, so that it can be checked
// again before it is applied: the verified manifest and the SHA-256 of every
// payload file.
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kDigestsName = "digests";
// Beside the program: the relative paths of the files an update installed,
// so that start-up sweeps only their leftovers.
inline constexpr std::string_view kPayloadRecordName = "velto-payload.txt";

// The longest files of an update that are read back: the staged version, the
// texts (manifest, digests, payload record), the archive and each payload file.
inline constexpr std::uintmax_t kVersionFileCap = 4 * 1024;
inline constexpr std::uintmax_t kUpdateTextCap = 10 * 1024 * 1024;
inline constexpr std::uintmax_t kUpdateFileCap = 1024 * 1024 * 1024;

// The system these operations work on. current() is the running process's.
struct UpdateSystem {
  std::shared_ptr<platform::Files> files;
  std::shared_ptr<platform::Process> process;
  std::optional<std::filesystem::path> local_app_data;  // none: no staging folder

  static UpdateSystem current();
};

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Cuts at every non-digit; the first three pieces are major, minor, patch
// (empty, missing or above 2^32-1 count as 0).
Version parse_version(std::string_view text);

// True when the process has no package identity (the query answers 15700).
bool is_unpackaged(platform::Process& process);
bool is_unpackaged();

std::optional<std::filesystem::path> update_dir(const UpdateSystem& sys);
std::optional<std::filesystem::path> payload_dir(const UpdateSystem& sys);
std::optional<std::filesystem::path> staged_version_path(const UpdateSystem& sys);
// "version" trimmed; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_staged_version(const UpdateSystem& sys);
bool staged_exe_exists(const UpdateSystem& sys);
bool staged_update_is_newer(const UpdateSystem& sys);
bool staged_update_is_newer();
// Empties the staging folder (keeping it) and deletes "<program file>.new".
void clear_staging(const UpdateSystem& sys);

// The whole path with `suffix` appended to its last component.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The files below `folder`, relative to `base`, depth first in listing
// order. Links are listed as files and never walked.
std::expected<std::vector<std::filesystem::path>, std::string> list_payload_files(const UpdateSystem& sys,
                                                                                  const std::filesystem::path& folder,
                                                                                  const std::filesystem::path& base);

// Deletes "X.old", "X.new" and "X.old.bak" in `folder` for every name X in
// `installed` (file names of the program's installed payload, relative to
// `folder`); errors are ignored.
void sweep_update_leftovers(const UpdateSystem& sys, const std::filesystem::path& folder,
                            const std::vector<std::filesystem::path>& installed);

// The payload files an update installed beside `exe` (from the record the
// apply leaves), always including the program file itself.
std::vector<std::filesystem::path> installed_payload(const UpdateSystem& sys, const std::filesystem::path& exe);

// Held by whoever changes or takes from the staging folder: the update check
// while it fills it, the apply while it checks and takes the payload.
std::mutex& staging_mutex();

}  // namespace velto::app::update
