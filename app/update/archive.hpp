#pragma once
// The update archive (a zip), read in-process: unpacked into a folder, or
// only hashed. An entry whose path is absolute or climbs out with "..", a
// hard link, or a symbolic link that would lead out of the folder is
// refused, and so is the whole archive.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::platform {
class Files;
}

namespace velto::app::update {

struct ArchiveFile {
  std::filesystem::path path;  // relative to the archive's root
  std::string sha256;          // of the content, lowercase hex
  friend bool operator==(const ArchiveFile&, const ArchiveFile&) = default;
};

// Unpacks every entry below `folder`; the regular files with their digests,
// in archive order.
std::expected<std::vector<ArchiveFile>, std::string> unpack_archive(platform::Files& files,
                                                                    const std::filesystem::path& archive,
                                                                    const std::filesystem::path& folder);

// The regular files of the archive with their digests, writing nothing.
std::expected<std::vector<ArchiveFile>, std::string> archive_digests(const std::filesystem::path& archive);

}  // namespace velto::app::update
