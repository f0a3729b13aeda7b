#pragma once
// The file operations the program's shell uses (start-up clean-up, update
// staging and apply, the live-room file), behind one interface so that tests
// can make any of them fail on a chosen path (platform/fake/faulty_files.hpp).
// Errors are the system's codes; their text is the system's message.
//
// A file the program reads or writes whole is opened without ever waiting
// on what stands at its path, and only when it is a regular file: a FIFO
// there would hold the program for good, a device (a link to /dev/zero)
// would never end. Anything else is refused with not_a_regular_file().

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace velto::platform {

enum class FileKind : std::uint8_t { Missing, File, Directory, Link, Other };

struct DirEntry {
  std::filesystem::path path;  // the folder joined with the name
  FileKind kind;               // of the entry itself, links not followed
};

template <typename T = void>
using FileResult = std::expected<T, std::error_code>;

// A file opened for writing from the start (created or truncated).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `bytes`, retrying interrupted writes.
  virtual FileResult<> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual FileResult<> close() = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // The kind of `path`, following links (`follow`) or not. A path that does
  // not exist is FileKind::Missing, not an error.
  virtual FileResult<FileKind> kind(const std::filesystem::path& path, bool follow) = 0;
  virtual FileResult<std::uintmax_t> file_size(const std::filesystem::path& path) = 0;
  virtual FileResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& folder) = 0;
  // Deletes a file (or a link itself); fails on a folder.
  virtual FileResult<> remove_file(const std::filesystem::path& path) = 0;
  // Removes a folder with everything in it, never following links inside it
  // (a link named `path` is removed itself). A missing path is no error.
  virtual FileResult<> remove_all(const std::filesystem::path& path) = 0;
  virtual FileResult<> create_dirs(const std::filesystem::path& path) = 0;
  // Renames, replacing an existing file at `to`. Across volumes it fails
  // with std::errc::cross_device_link (ERROR_NOT_SAME_DEVICE).
  virtual FileResult<> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Copies a file's content, replacing `to`.
  virtual FileResult<> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The whole content of a regular file of at most `limit` bytes; a longer
  // one fails with std::errc::file_too_large.
  virtual FileResult<std::string> read_file(const std::filesystem::path& path, std::uintmax_t limit) = 0;
  // Creates or truncates a regular file at `path` and writes all of `bytes`.
  virtual FileResult<> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
  virtual FileResult<std::unique_ptr<WritableFile>> open_write(const std::filesystem::path& path) = 0;
  // Makes a link at `link` that leads to `target`.
  virtual FileResult<> create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) = 0;
  // Marks a file as a program its owner may run.
  virtual FileResult<> make_executable(const std::filesystem::path& path) = 0;
};

// The system's files.
std::shared_ptr<Files> system_files();

// The refusal of a path that holds something other than a regular file (a
// folder, a FIFO, a device, a socket): "not a regular file".
std::error_code not_a_regular_file();

// Files::read_file of the system's files, for the back end's own reads
// (/proc, /sys and the like, whose files may vanish or fail while read).
FileResult<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit);

// A regular file opened for appending, created when missing, with the same
// refusals. The descriptor is the caller's to close.
struct AppendFile {
  int fd = -1;
  std::uintmax_t size = 0;  // the file's length when it was opened
};
FileResult<AppendFile> open_regular_append(const std::filesystem::path& path);

// The text of a file error: the system's message.
std::string error_text(const std::error_code& ec);

}  // namespace velto::platform
