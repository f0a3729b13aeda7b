/*
 * Implements the Files service and a few free helpers on Linux, using POSIX calls and
 * std::filesystem. Every read, write and append open goes through open_regular, which refuses
 * anything but a regular file with the not_a_regular_file code. Reads go through read_to_end under
 * a byte limit. Failures come back in FileResult as std::error_code values taken from errno or
 * from the filesystem library. system_files hands out a single shared LinuxFiles.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace velto::platform {

namespace fs = std::filesystem;

namespace {

// Must run straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class FileRefusals final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velto.files"; }
  // The category only ever makes code 1, in not_a_regular_file, so the message ignores its
  // argument.
  std::string message(int) const override { return "not a regular file"; }
};

void close_fd(int fd) {
  // Linux frees the descriptor even when close reports EINTR: never retried.
  (void)::close(fd);
}

// Opens `path` with `flags` and keeps it only when it is a regular file.
// O_NONBLOCK makes the open itself return at once on a FIFO (a reader gets
// it, to refuse it below; a writer with no reader gets ENXIO); on a regular
// file it changes nothing.
FileResult<int> open_regular(const fs::path& path, int flags, ::mode_t mode = 0644) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  struct ::stat st {};
  // The type is checked on the opened descriptor itself, not by looking the path up a second time.
  if (::fstat(fd, &st) != 0) {
    const auto ec = last_error();
    close_fd(fd);
    return std::unexpected(ec);
  }
  // A directory opened read-only gets this far and is refused here.
  if (!S_ISREG(st.st_mode)) {
    close_fd(fd);
    return std::unexpected(not_a_regular_file());
  }
  return fd;
}

// Reads from the descriptor to its end, `limit` bytes at most.
FileResult<std::string> read_to_end(int fd, std::uintmax_t limit) {
  std::string out;
  struct ::stat st {};
  // /proc and /sys give 0 or a page here whatever they hold: only a hint.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= limit) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    // Never more than one byte past the limit, which tells a file that is too long.
    const std::uintmax_t left = limit - out.size();
    const std::size_t want = left < sizeof buffer ? static_cast<std::size_t>(left) + 1 : sizeof buffer;
    const auto n = ::read(fd, buffer, want);
    if (n > 0) {
      if (static_cast<std::uintmax_t>(n) > left)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A zero-length read is end of file; the bytes gathered so far are the result.
      return out;
    } else if (errno != EINTR) {
      // EINTR falls through and the loop reads again.
      return std::unexpected(last_error());
    }
  }
}

FileKind kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::not_found: return FileKind::Missing;
    case fs::file_type::regular: return FileKind::File;
    case fs::file_type::directory: return FileKind::Directory;
    case fs::file_type::symlink: return FileKind::Link;
    // FIFOs, sockets, devices and unknown types all map to Other.
    default: return FileKind::Other;
  }
}

// Loops over partial writes. A write that returns 0 while bytes remain becomes io_error so the
// loop cannot spin. An empty span succeeds without a write call.
FileResult<> write_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    } else {
      return std::unexpected(last_error());
    }
  }
  return {};
}

class FdFile final : public WritableFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  // Errors from this close are lost; call close() to see them.
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileResult<> write_all(std::span<const std::uint8_t> bytes) override { return write_fd(fd_, bytes); }
  FileResult<> close() override {
    // Clearing fd_ first makes a second close(), or the destructor that follows, do nothing.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

class LinuxFiles final : public Files {
 public:
  FileResult<FileKind> kind(const fs::path& path, bool follow) override {
    std::error_code ec;
    const auto st = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
    // A missing path is answered as Missing rather than as an error, even though status sets ec
    // for it.
    if (ec && st.type() != fs::file_type::not_found) return std::unexpected(ec);
    return kind_of(st.type());
  }

  FileResult<std::uintmax_t> file_size(const fs::path& path) override {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ec);
    return size;
  }

  FileResult<std::vector<DirEntry>> list_dir(const fs::path& folder) override {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ec);
    std::vector<DirEntry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(ec);
      std::error_code kind_ec;
      // Kinds come from symlink_status, so links are listed as Link; a failed kind lookup marks
      // only that entry Other instead of failing the listing.
      const auto type = it->symlink_status(kind_ec).type();
      out.push_back({it->path(), kind_ec ? FileKind::Other : kind_of(type)});
    }
    // An increment error can end the loop before the check at the top of the body sees it.
    if (ec) return std::unexpected(ec);
    return out;
  }

  FileResult<> remove_file(const fs::path& path) override {
    // unlink removes a file or a link but fails on a directory.
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  FileResult<> remove_all(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);  // removes links themselves, never what they lead to
    if (ec) return std::unexpected(ec);
    return {};
  }

  FileResult<> create_dirs(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }

  FileResult<> rename(const fs::path& from, const fs::path& to) override {
    // On POSIX an existing `to` is replaced.
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  FileResult<> copy_file(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }

  FileResult<std::string> read_file(const fs::path& path, std::uintmax_t limit) override {
    return read_regular_file(path, limit);
  }

  FileResult<> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) override {
    auto file = open_write(path);
    if (!file) return std::unexpected(file.error());
    // On a failed write the FdFile's destructor closes the descriptor.
    if (auto r = (*file)->write_all(bytes); !r) return r;
    return (*file)->close();
  }

  FileResult<std::unique_ptr<WritableFile>> open_write(const fs::path& path) override {
    // O_TRUNC empties an existing regular file; a new file is created with mode 0644 before the
    // umask.
    auto fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<FdFile>(*fd);
  }

  FileResult<> create_symlink(const fs::path& target, const fs::path& link) override {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }

  FileResult<> make_executable(const fs::path& path) override {
    std::error_code ec;
    // perm_options::add only adds the execute bits and keeps the others.
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                    ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
};

}  // namespace

std::shared_ptr<Files> system_files() {
  // A function-local static is built once, with thread-safe initialisation, and shared by every
  // caller.
  static const auto files = std::make_shared<LinuxFiles>();
  return files;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::error_code not_a_regular_file() {
  static const FileRefusals category;
  return {1, category};
}

FileResult<std::string> read_regular_file(const fs::path& path, std::uintmax_t limit) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto out = read_to_end(*fd, limit);
  // The descriptor is closed whether the read succeeded or not.
  close_fd(*fd);
  return out;
}

FileResult<AppendFile> open_regular_append(const fs::path& path) {
  auto fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  struct ::stat st {};
  (void)::fstat(*fd, &st);
  // The starting offset is the file's current size, clamped so it is never negative.
  return AppendFile{*fd, static_cast<std::uintmax_t>(std::max<::off_t>(st.st_size, 0))};
}

}  // namespace velto::platform
