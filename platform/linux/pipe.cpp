/*
 * Implements pipe ends over POSIX descriptors. create_pipe makes a close-on-exec pair after
 * SIGPIPE has been set to be ignored, once per process, so a write to a pipe with no reader fails
 * with an error instead of ending the process. Reads and writes restart after EINTR, and an end
 * with a negative descriptor answers bad_file_descriptor.
 */
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velto::platform {

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

// Self-assignment is skipped, so close does not drop the very descriptor being kept.
PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

std::expected<std::size_t, std::error_code> PipeEnd::read(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Stops early at end of file; e.g. a 100-byte buffer whose writer closes after 60 bytes returns
// 60, so callers must compare the count with the size.
std::expected<std::size_t, std::error_code> PipeEnd::read_full(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Loops over partial writes until every byte is written or an error other than EINTR stops it.
std::expected<void, std::error_code> PipeEnd::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void PipeEnd::close() {
  if (fd_ >= 0) ::close(release());
}

std::expected<Pipe, std::error_code> create_pipe() {
  ignore_broken_pipe_signal();
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace velto::platform
