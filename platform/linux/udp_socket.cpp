#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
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

std::expected<std::size_t, std::error_code> send_datagrams(NativeSocket socket,
                                                           std::span<const OutgoingDatagram> batch) {
  const auto count = std::min(batch.size(), kMaxDatagramBatch);
  if (count == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::array<iovec, kMaxDatagramBatch> parts{};
  std::array<mmsghdr, kMaxDatagramBatch> messages{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto& datagram = batch[i];
    parts[i].iov_base = const_cast<std::byte*>(datagram.bytes.data());
    parts[i].iov_len = datagram.bytes.size();
    auto& header = messages[i].msg_hdr;
    header.msg_name = const_cast<sockaddr*>(datagram.destination->data());
    header.msg_namelen = static_cast<socklen_t>(datagram.destination->size());
    header.msg_iov = &parts[i];
    header.msg_iovlen = 1;
  }
  for (;;) {
    const int sent = ::sendmmsg(socket, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent > 0) return static_cast<std::size_t>(sent);
    if (sent < 0 && errno == EINTR) continue;
    const int error = sent < 0 ? errno : EAGAIN;
    return std::unexpected(std::error_code(error == EWOULDBLOCK ? EAGAIN : error, std::system_category()));
  }
}

}  // namespace velto::platform
