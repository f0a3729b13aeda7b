#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace velto::platform {

std::expected<void, std::error_code> disable_udp_connreset(NativeSocket socket) {
  // Linux reports ICMP errors on an unconnected UDP socket only when asked to
  // (IP_RECVERR), which the program never does: there is nothing to switch
  // off, so only check that this is a datagram socket.
  int type = 0;
  socklen_t size = sizeof(type);
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (type != SOCK_DGRAM) return std::unexpected(std::make_error_code(std::errc::wrong_protocol_type));
  return {};
}

std::expected<void, std::error_code> set_no_inherit(NativeSocket socket) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace velto::platform
