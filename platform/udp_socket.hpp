#pragma once
// Socket options of the shared UDP socket that only the operating system
// knows about.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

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
inline constexpr std::size_t kMaxDatagramBatch = 256;

// What one send_datagrams() call did.
struct DatagramsSent {
  // Datagrams the system took, from the front of the batch; at least one.
  std::size_t count = 0;
  // The system refused a segmented send (no UDP segmentation offload, or
  // not on this route): those datagrams went one by one. The error says why.
  std::optional<std::error_code> segmentation_refused;
};

// Sends the first datagrams of `batch` (at most kMaxDatagramBatch) in order,
// in one system call where the system has one (sendmmsg), without waiting.
// With `segment`, each run of datagrams to one destination that have one
// size (the run's last may be shorter) goes as one segmented send (UDP
// GSO), which the system cuts into the same datagrams. Fails with the error
// of the first datagram (would_block when the socket's buffer is full).
std::expected<DatagramsSent, std::error_code> send_datagrams(NativeSocket socket,
                                                             std::span<const OutgoingDatagram> batch,
                                                             bool segment = false);

// One slot of a batch receive: the caller's buffer, and what arrived in it.
struct IncomingDatagram {
  std::span<std::byte> buffer;
  // Bytes received; a longer datagram is cut to the buffer.
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint source;
};

// The most datagrams receive_datagrams() takes in one call.
inline constexpr std::size_t kMaxReceiveBatch = 64;

// Receives the datagrams already waiting, in order, up to one per slot of
// `batch` (at most kMaxReceiveBatch), in one system call where the system
// has one (recvmmsg), without waiting: the number received, at least one.
// Fails with the error of the first datagram (resource_unavailable_try_again
// when none waits).
std::expected<std::size_t, std::error_code> receive_datagrams(NativeSocket socket, std::span<IncomingDatagram> batch);

// How send_datagrams() groups a batch with `segment`: the number of
// datagrams of each send, in order, as far as one call goes. For tests.
std::vector<std::size_t> segment_runs(std::span<const OutgoingDatagram> batch);

}  // namespace velto::platform
