/*
 * Checks a staged update again against its manifest just before it is applied, and writes and
 * reads the digests record kept beside it. verify_staged_update follows a chain in which each link
 * must hold. The manifest must verify under the given key and name the staged version. The archive
 * bytes must match the manifest's digest. The archive's own file digests below the recorded root
 * must equal the digests record. Each payload file, hashed from disk, must match that same set.
 * The first break returns a text naming its step.
 */
#include "app/update/verify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/update/crypto.hpp"
#include "app/update/manifest.hpp"
#include "platform/files.hpp"

namespace velto::app::update {

namespace fs = std::filesystem;

namespace {

bool same_digest(std::string_view a, std::string_view b) {
  // ASCII case is ignored so that upper- and lower-case hex match; an empty digest never matches,
  // not even another empty one.
  return !a.empty() && a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::vector<ArchiveFile> sorted(std::vector<ArchiveFile> files) {
  // Sorting by path lets two sets be compared whatever order they were listed in.
  std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) { return a.path < b.path; });
  return files;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string format_digests(const StagedDigests& digests) {
  // Generic paths use forward slashes, so the record reads the same whatever the platform's
  // separator.
  std::string out = fmt::format("root {}\n", digests.root.generic_string());
  for (const auto& file : digests.files) out += fmt::format("{} {}\n", file.sha256, file.path.generic_string());
  return out;
}

std::expected<StagedDigests, std::string> parse_digests(std::string_view text) {
  StagedDigests out;
  bool first = true;
  // A final newline ends the loop cleanly, but a blank line elsewhere has no space and fails the
  // whole parse.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Split at the first space only, so a path may itself contain spaces.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::unexpected(std::string("bad digests line"));
    const auto head = line.substr(0, space);
    const auto rest = line.substr(space + 1);
    if (first) {
      if (head != "root") return std::unexpected(std::string("digests without root"));
      out.root = fs::path(std::string(rest));
      first = false;
      continue;
    }
    // Digest texts are kept exactly as written.
    out.files.push_back({fs::path(std::string(rest)), std::string(head)});
  }
  if (first) return std::unexpected(std::string("empty digests"));
  return out;
}

std::vector<ArchiveFile> files_below(const std::vector<ArchiveFile>& archive_files, const fs::path& root) {
  std::vector<ArchiveFile> out;
  for (const auto& file : archive_files) {
    // With root "velto", "velto/lib/a.dll" becomes "lib/a.dll" while "other/x" becomes
    // "../other/x" and is dropped.
    const auto relative = root == "." ? file.path : file.path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    out.push_back({relative, file.sha256});
  }
  return out;
}

std::expected<void, std::string> verify_staged_update(const UpdateSystem& sys, std::string_view key_text) {
  const auto dir = update_dir(sys);
  const auto payload = payload_dir(sys);
  if (!dir || !payload) return std::unexpected(std::string("no stage dir"));
  auto& files = *sys.files;

  // Reads are capped: texts at kUpdateTextCap, the archive and payload files at kUpdateFileCap.
  auto body = files.read_file(*dir / kManifestName, kUpdateTextCap);
  if (!body) return std::unexpected(fmt::format("manifest: {}", platform::error_text(body.error())));
  auto manifest = parse_verified_manifest(*body, key_text);
  if (!manifest) return std::unexpected(fmt::format("manifest: {}", manifest.error()));
  // An absent staged version compares unequal to any manifest version, so it fails here as well.
  if (read_staged_version(sys) != manifest->version)
    return std::unexpected(std::string("version differs from manifest"));
  if (!manifest->windows_zip) return std::unexpected(std::string("manifest has no asset for this os"));

  const auto archive = *dir / kArchiveName;
  auto archive_bytes = files.read_file(archive, kUpdateFileCap);
  if (!archive_bytes) return std::unexpected(fmt::format("archive: {}", platform::error_text(archive_bytes.error())));
  // The whole archive is hashed from the bytes just read and compared with the manifest's entry
  // for the Windows zip.
  if (!same_digest(sha256_hex(bytes_of(*archive_bytes)), manifest->windows_zip->sha256)) {
    return std::unexpected(std::string("archive digest differs from manifest"));
  }
  // Per-entry digests come from the staged archive itself.
  auto in_archive = archive_digests(archive);
  if (!in_archive) return std::unexpected(fmt::format("archive: {}", in_archive.error()));

  auto digests_text = files.read_file(*dir / kDigestsName, kUpdateTextCap);
  if (!digests_text) return std::unexpected(fmt::format("digests: {}", platform::error_text(digests_text.error())));
  auto digests = parse_digests(*digests_text);
  if (!digests) return std::unexpected(fmt::format("digests: {}", digests.error()));
  const auto expected = sorted(files_below(*in_archive, digests->root));
  // The record must equal the archive's files below its root once both are sorted.
  if (sorted(digests->files) != expected) return std::unexpected(std::string("digests differ from archive"));

  // Listing the payload against itself gives paths in the record's relative form.
  auto listed = list_payload_files(sys, *payload, *payload);
  if (!listed) return std::unexpected(fmt::format("payload: {}", listed.error()));
  std::vector<ArchiveFile> found;
  for (const auto& relative : *listed) {
    // A link in the payload is not a file of the archive's own.
    auto kind = files.kind(*payload / relative, false);
    if (!kind || *kind != platform::FileKind::File) {
      return std::unexpected(fmt::format("payload file {} is not a plain file", relative.generic_string()));
    }
    auto content = files.read_file(*payload / relative, kUpdateFileCap);
    if (!content) return std::unexpected(fmt::format("payload: {}", platform::error_text(content.error())));
    found.push_back({relative, sha256_hex(bytes_of(*content))});
  }
  // A missing, extra or changed payload file each shows up as a difference from the expected set.
  if (sorted(std::move(found)) != expected) return std::unexpected(std::string("payload differs from digests"));
  return {};
}

}  // namespace velto::app::update
