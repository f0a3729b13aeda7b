#pragma once
// The record a staged update keeps so that it can be checked again right
// before it is applied: the staging folder is the user's to write, so what
// lies there is trusted only when it still traces back to a signed manifest.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/archive.hpp"
#include "app/update/staging.hpp"

namespace velto::app::update {

// The payload's place in the archive and the digests of its files, as the
// update check found them ("root <prefix>", then "<sha256> <path>" lines).
struct StagedDigests {
  std::filesystem::path root;      // the payload folder inside the archive ("." for the archive's root)
  std::vector<ArchiveFile> files;  // relative to the payload folder
};

std::string format_digests(const StagedDigests& digests);
std::expected<StagedDigests, std::string> parse_digests(std::string_view text);

// The archive's files that lie below `root`, relative to it.
std::vector<ArchiveFile> files_below(const std::vector<ArchiveFile>& archive_files, const std::filesystem::path& root);

// Checks, in order: the kept manifest verifies under `key_text` and names the
// staged version; the kept archive has the manifest's digest; the kept
// digests are the archive's below their root; and the payload holds exactly
// those files with those digests.
std::expected<void, std::string> verify_staged_update(const UpdateSystem& sys, std::string_view key_text);

}  // namespace velto::app::update
