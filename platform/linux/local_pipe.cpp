/*
 * Connects to named local sockets: a name becomes a path in the runtime folder, a stream socket is
 * connected to it, and the descriptor is handed to a pipe object that owns it and closes it on
 * destruction. Reads and writes restart after EINTR and report any other failure as an error code.
 * One factory instance, made on first use, serves the whole process.
 */
#include "platform/local_pipe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace velto::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class UnixPipe final : public Pipe {
 public:
  explicit UnixPipe(int fd) : fd_(fd) {}
  ~UnixPipe() override { ::close(fd_); }
  UnixPipe(const UnixPipe&) = delete;
  UnixPipe& operator=(const UnixPipe&) = delete;

  // Returns the number of bytes received, which is zero once the peer has closed its end.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out) override {
    for (;;) {
      const auto n = ::recv(fd_, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  // A stream send may take fewer bytes than given; the count actually sent is returned, and the
  // caller sends the rest.
  std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      // MSG_NOSIGNAL: a client that went away is an error here, not a signal.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

 private:
  int fd_;
};

// Where the desktop client puts its sockets.
std::filesystem::path socket_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return "/tmp";
}

class UnixLocalPipes final : public LocalPipes {
 public:
  std::expected<std::unique_ptr<Pipe>, std::error_code> open(std::string_view name) override {
    const auto path = (socket_folder() / std::string(name)).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the zero-initialised address supplies,
    // so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path)
      return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // Captured before close, which may change errno.
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    return std::make_unique<UnixPipe>(fd);
  }
};

}  // namespace

std::shared_ptr<LocalPipes> system_local_pipes() {
  static const auto pipes = std::make_shared<UnixLocalPipes>();
  return pipes;
}

}  // namespace velto::platform
