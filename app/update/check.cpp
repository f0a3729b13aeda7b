/*
 * Fetches the signed update manifest and, when it names a newer version than the running one,
 * downloads the Windows zip, checks its SHA-256, unpacks it and stages the folder holding the
 * program. check verifies the manifest before taking the staging lock, then decides whether to
 * clear, keep or replace what is staged. stage does the disk work under that lock and writes the
 * version file last. run_update_check turns any failure into one log warning.
 */
#include "app/update/check.hpp"

#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "app/http_client.hpp"
#include "app/update/archive.hpp"
#include "app/update/crypto.hpp"
#include "app/update/manifest.hpp"
#include "app/update/verify.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/deployment.hpp"
#include "core/links.hpp"
#include "platform/files.hpp"

namespace velto::app::update {

namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only the expected digest has its case folded; computed comes from sha256_hex and is already
// lowercase. An empty expected digest never matches, so a manifest without a digest cannot pass.
bool digest_matches(std::string_view computed, std::string_view expected) {
  if (expected.empty() || computed.size() != expected.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    char e = expected[i];
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (computed[i] != e) return false;
  }
  return true;
}

std::string sys_text(const std::error_code& ec) { return platform::error_text(ec); }

bool holds_exe(const UpdateSystem& sys, const fs::path& folder) {
  const auto kind = sys.files->kind(folder / kExeName, true);
  return kind && *kind == platform::FileKind::File;
}

// Steps from the download on; the staging lock is held.
std::expected<void, std::string> stage(const CheckConfig& config, const Manifest& manifest, std::string_view body) {
  const auto& sys = config.system;
  auto& files = *sys.files;
  // Present here because check returns before stage when the manifest has no windows_zip.
  const auto& asset = *manifest.windows_zip;
  base::log::info(kTarget, "downloading {} → {}", kRunningVersion, manifest.version);
  const auto dir = update_dir(sys);
  if (!dir) return std::unexpected(std::string("no stage dir"));
  const auto archive = *dir / kArchiveName;
  const auto scratch = *dir / "extract";
  const auto payload = *dir / "payload";

  // The earlier staged program and its record go first.
  (void)files.remove_all(scratch);
  (void)files.remove_all(payload);
  (void)files.remove_file(*dir / kDigestsName);
  (void)files.remove_file(*dir / kManifestName);
  // The removals above may fail without effect, but the fresh extract folder must exist before
  // unpacking.
  if (auto r = files.create_dirs(scratch); !r) return std::unexpected(sys_text(r.error()));

  {
    // The download goes to disk piece by piece; the enclosing block ends the writer's scope once
    // it is closed.
    auto out = files.open_write(archive);
    if (!out) return std::unexpected(sys_text(out.error()));
    const BodySink sink = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
      if (auto w = (*out)->write_all(piece); !w) return std::unexpected(sys_text(w.error()));
      return {};
    };
    const HttpOptions options{config.archive_timeout, config.ca_file};
    if (auto r = http_get_to(asset.url, options, sink); !r) return std::unexpected(std::move(r.error()));
    if (auto r = (*out)->close(); !r) return std::unexpected(sys_text(r.error()));
  }

  // The digest is taken from the file as written, read back whole within kUpdateFileCap, not from
  // the bytes as they arrived.
  auto bytes = files.read_file(archive, kUpdateFileCap);
  if (!bytes) return std::unexpected(sys_text(bytes.error()));
  const auto digest = sha256_hex(bytes_of(*bytes));
  // On a mismatch the archive is removed before the error is returned.
  if (!digest_matches(digest, asset.sha256)) {
    (void)files.remove_file(archive);
    return std::unexpected(fmt::format("sha256 mismatch {}", digest));
  }

  auto unpacked = unpack_archive(files, archive, scratch);
  if (!unpacked) return std::unexpected(fmt::format("zip extract failed: {}", unpacked.error()));
  // Looks in the extract folder and one level below, so a zip whose content sits under one top
  // folder is accepted too.
  const auto found = find_payload_exe(sys, scratch);
  if (!found) return std::unexpected(std::string("zip has no velto.exe"));
  // root is where the program folder lay inside the archive: scratch/velto-1.2 gives "velto-1.2",
  // and scratch itself gives ".".
  auto root = found->lexically_relative(scratch);
  if (root.empty()) root = ".";
  // Moving the found folder makes it the payload; any archive content outside it goes away with
  // scratch.
  if (auto r = files.rename(*found, payload); !r) {
    return std::unexpected(fmt::format("stage payload: {}", sys_text(r.error())));
  }
  // The archive stays: applying checks the payload against it again.
  (void)files.remove_all(scratch);

  const StagedDigests digests{root, files_below(*unpacked, root)};
  const auto digests_text = format_digests(digests);
  if (auto r = files.write_file(*dir / kDigestsName, bytes_of(digests_text)); !r) {
    return std::unexpected(sys_text(r.error()));
  }
  // The manifest text that passed verification is stored, not the parsed record.
  if (auto r = files.write_file(*dir / kManifestName, bytes_of(body)); !r) return std::unexpected(sys_text(r.error()));
  // "version" comes last: whoever sees it finds a complete payload.
  const auto version_path = staged_version_path(sys);
  if (!version_path) return std::unexpected(std::string("no stage dir"));
  if (auto r = files.write_file(*version_path, bytes_of(manifest.version)); !r) {
    return std::unexpected(sys_text(r.error()));
  }
  base::log::info(kTarget, "update {} staged; titlebar will show Atualizar", manifest.version);
  return {};
}

std::expected<void, std::string> check(const CheckConfig& config) {
  const auto& sys = config.system;
  const auto url = config.base_url + "/updates/latest.json";
  auto body =
      http_get(url, HttpOptions{config.manifest_timeout, config.ca_file, static_cast<std::size_t>(kUpdateTextCap)});
  if (!body) return std::unexpected(std::move(body.error()));
  // Invalid UTF-8 is repaired before parsing, and the repaired text is both what is verified and
  // what stage stores.
  const auto text = base::to_valid_utf8(*body);
  // Fetching and verifying happen before the lock, which is held only for the staging decisions
  // and the disk work.
  auto manifest = parse_verified_manifest(text, config.key_text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // The apply handler takes from the same folder: one of the two at a time.
  std::lock_guard lock(staging_mutex());
  // An equal or older version is not newer, so anything staged is cleared.
  if (parse_version(manifest->version) <= parse_version(kRunningVersion)) {
    clear_staging(sys);
    return {};
  }
  // The same version already staged is kept only while its executable is still there; otherwise it
  // is staged again.
  if (read_staged_version(sys) == manifest->version && staged_exe_exists(sys)) {
    base::log::info(kTarget, "update {} already staged", manifest->version);
    return {};
  }
  // Checked only after the version decisions, so a newer manifest without a Windows asset fails,
  // while an old one just clears staging.
  if (!manifest->windows_zip) return std::unexpected(std::string("no asset for this os"));
  return stage(config, *manifest, text);
}

}  // namespace

std::string update_base_url() {
  // An unset, invalid or blank VELTO_UPDATE_URL falls back to the built-in address; a usable value
  // is trimmed.
  if (const char* value = std::getenv("VELTO_UPDATE_URL")) {
    const std::string_view text(value);
    if (base::is_valid_utf8(text)) {
      const auto trimmed = base::trim_white_space(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return core::web_base_url(core::deployment::kSignalUrl);
}

CheckConfig CheckConfig::current() {
  return CheckConfig{UpdateSystem::current(), update_base_url(), update_key_text()};
}

std::optional<fs::path> find_payload_exe(const UpdateSystem& sys, const fs::path& folder) {
  // The folder itself wins over its entries; among the entries, the first in list_dir's order that
  // holds the program is taken.
  if (holds_exe(sys, folder)) return folder;
  auto entries = sys.files->list_dir(folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (holds_exe(sys, entry.path)) return entry.path;
  }
  return std::nullopt;
}

void run_update_check(const CheckConfig& config) {
  // Failures are only logged; the caller gets nothing back.
  if (auto r = check(config); !r) base::log::warn(kTarget, "update prefetch: {}", r.error());
}

void run_update_check() { run_update_check(CheckConfig::current()); }

}  // namespace velto::app::update
