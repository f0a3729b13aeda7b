/*
 * Reads a zip update archive through libarchive, entry by entry, and either writes it below a
 * folder or only hashes it. walk opens the file and checks each entry's path, link and type. It
 * then hands the entry to a handler through begin, data and end, and hashes every regular file's
 * bytes itself. Unpacker writes through platform::Files, while Hasher does nothing, so
 * archive_digests gets the same list without writing. The first refused entry or failing step ends
 * the walk with a message, and what was written before stays on disk.
 */
#include "app/update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <span>

#include <fmt/format.h>

#include "app/update/crypto.hpp"
#include "platform/files.hpp"

namespace velto::app::update {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  // libarchive may have no message for a failure, so a fixed text is returned instead of building
  // a string from null.
  return text ? std::string(text) : std::string("unreadable archive");
}

std::expected<Reader, std::string> open_zip(const fs::path& path) {
  Reader a(archive_read_new());
  if (!a) return std::unexpected(std::string("out of memory"));
  // Only the zip format and no compression filter are enabled, so any other container fails at
  // open or at the first header.
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_text(a.get()));
  }
  return a;
}

// The entry's path as a relative path that stays inside the folder.
std::expected<fs::path, std::string> safe_relative(const char* name) {
  if (!name || !*name) return std::unexpected(std::string("entry without a name"));
  const fs::path path(name);
  // Refuses rooted paths, a leading backslash and any ':' at all, so a drive prefix such as "C:x"
  // is caught even where the running system does not treat it as a root.
  if (path.has_root_path() || path.native().starts_with('\\') || path.native().find(':') != std::string::npos) {
    return std::unexpected(fmt::format("absolute path in archive: {}", name));
  }
  fs::path out;
  // Rebuilds the path from its parts: "app/./bin/" becomes "app/bin", while "a/../b" is refused
  // outright rather than resolved.
  for (const auto& part : path) {
    if (part == "..") return std::unexpected(fmt::format("path leaves the folder: {}", name));
    if (part.empty() || part == ".") continue;
    // A zip written on Windows may use '\\' between folders.
    if (part.native().find('\\') != std::string::npos) {
      return std::unexpected(fmt::format("backslash in archive path: {}", name));
    }
    out /= part;
  }
  // A name made only of "." and separators, such as "./", leaves nothing to write to.
  if (out.empty()) return std::unexpected(fmt::format("entry without a name: {}", name));
  return out;
}

// A link target that stays inside the archive's root: relative and without
// "..". (A ".." could climb out through another link of the archive, so
// none is taken; by induction every link then resolves inside.)
bool link_stays_inside(const char* target) {
  if (!target || !*target) return false;
  const fs::path t(target);
  if (t.has_root_path()) return false;
  for (const auto& part : t) {
    if (part == "..") return false;
  }
  return true;
}

// Reads every entry; `on_file` takes each regular file's data piece by piece.
template <typename OnEntry>
std::expected<std::vector<ArchiveFile>, std::string> walk(const fs::path& path, OnEntry&& on_entry) {
  auto a = open_zip(path);
  if (!a) return std::unexpected(std::move(a.error()));
  std::vector<ArchiveFile> out;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A header read that ends in ARCHIVE_WARN is accepted; any other non-OK result ends the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_text(a->get()));
    auto relative = safe_relative(archive_entry_pathname(entry));
    if (!relative) return std::unexpected(std::move(relative.error()));
    // Hard links are refused whatever their target, so the handlers only see files, folders and
    // symbolic links.
    if (archive_entry_hardlink(entry))
      return std::unexpected(fmt::format("hard link in archive: {}", relative->string()));
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK && !link_stays_inside(archive_entry_symlink(entry))) {
      return std::unexpected(fmt::format("link leaves the folder: {}", relative->string()));
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected(fmt::format("unsupported entry in archive: {}", relative->string()));
    }
    // A fresh digest for each entry over exactly the bytes the handler received, so the listed
    // digest matches what was written.
    Sha256 sha;
    // begin runs for folders and links too; data and end run only for regular files, so end always
    // follows a begin that opened a file.
    auto started = on_entry.begin(*relative, entry);
    if (!started) return std::unexpected(std::move(started.error()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(a->get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return std::unexpected(archive_text(a->get()));
        const std::span piece(static_cast<const std::uint8_t*>(block), size);
        sha.update(piece);
        if (auto w = on_entry.data(piece); !w) return std::unexpected(std::move(w.error()));
      }
      if (auto e = on_entry.end(*relative, entry); !e) return std::unexpected(std::move(e.error()));
      // Only regular files reach the result, in archive order; folders and links leave no record.
      out.push_back({*relative, sha.hex()});
    }
  }
  return out;
}

// Writes entries below folder. It holds a reference to the caller's path, so it must not outlive
// it. file holds the open output from begin to end.
struct Unpacker {
  platform::Files& files;
  const fs::path& folder;
  std::unique_ptr<platform::WritableFile> file{};

  std::expected<void, std::string> begin(const fs::path& relative, archive_entry* entry) {
    const auto target = folder / relative;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) return wrap(files.create_dirs(target));
    if (auto r = wrap(files.create_dirs(target.parent_path())); !r) return r;
    // The stored target was already accepted by link_stays_inside and is written unchanged.
    if (type == AE_IFLNK) return wrap(files.create_symlink(archive_entry_symlink(entry), target));
    // An entry met twice must not write through a link an earlier entry made.
    if (auto kind = files.kind(target, false); kind && *kind == platform::FileKind::Link) {
      return std::unexpected(fmt::format("entry written through a link: {}", relative.string()));
    }
    // Reached only for regular files; the handle is kept for data and end.
    auto opened = files.open_write(target);
    if (!opened) return std::unexpected(platform::error_text(opened.error()));
    file = std::move(*opened);
    return {};
  }
  std::expected<void, std::string> data(std::span<const std::uint8_t> piece) { return wrap(file->write_all(piece)); }
  std::expected<void, std::string> end(const fs::path& relative, archive_entry* entry) {
    auto closed = wrap(file->close());
    // Reset before the result is looked at, so a failed close still leaves no handle behind for
    // the next entry.
    file.reset();
    if (!closed) return closed;
    // 0111 are the execute bits for owner, group and others: 0755 & 0111 gives 0111 and marks the
    // file executable, while 0644 gives 0 and leaves it as is.
    if ((archive_entry_perm(entry) & 0111) != 0) return wrap(files.make_executable(folder / relative));
    return {};
  }
  static std::expected<void, std::string> wrap(platform::FileResult<> r) {
    if (!r) return std::unexpected(platform::error_text(r.error()));
    return {};
  }
};

// No-op handler: walk still reads and hashes each regular file, but nothing is written.
struct Hasher {
  std::expected<void, std::string> begin(const fs::path&, archive_entry*) { return {}; }
  std::expected<void, std::string> data(std::span<const std::uint8_t>) { return {}; }
  std::expected<void, std::string> end(const fs::path&, archive_entry*) { return {}; }
};

}  // namespace

std::expected<std::vector<ArchiveFile>, std::string> unpack_archive(platform::Files& files, const fs::path& archive,
                                                                    const fs::path& folder) {
  // The handler is a temporary owned by this call, so its references to files and folder stay
  // valid for the whole walk.
  return walk(archive, Unpacker{files, folder});
}

std::expected<std::vector<ArchiveFile>, std::string> archive_digests(const fs::path& archive) {
  return walk(archive, Hasher{});
}

}  // namespace velto::app::update
