#pragma once
// Socket options of the shared UDP socket that only the operating system
// knows about.

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

namespace velto::platform {

using NativeSocket = boost::asio::ip::udp::socket::native_handle_type;

// Stops ICMP port-unreachable replies from showing up as reset errors on
// later receives of an unconnected UDP socket (on Windows they end every
// receive of a socket shared by many peers). Fails for a handle that is not
// an open UDP socket.
std::expected<void, std::error_code> disable_udp_connreset(NativeSocket socket);

// Keeps the socket out of child processes.
std::expected<void, std::error_code> set_no_inherit(NativeSocket socket);

// One datagram of a batch: the bytes and where they go.
struct OutgoingDatagram {
  std::span<const std::byte> bytes;
  const boost::asio::ip::udp::endpoint* destination = nullptr;
};

// The most datagrams send_datagrams() takes in one call.
inline constexpr std::size_t kMaxDatagramBatch = 64;

// Sends the first datagrams of `batch` (at most kMaxDatagramBatch) in order,
// in one system call where the system has one (sendmmsg), without waiting:
// the number the system took, at least one, or the error of the first
// datagram (would_block when the socket's buffer is full).
std::expected<std::size_t, std::error_code> send_datagrams(NativeSocket socket,
                                                           std::span<const OutgoingDatagram> batch);

}  // namespace velto::platform
