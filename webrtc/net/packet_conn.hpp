#pragma once
// The datagram connection the stack reads and writes: the one UDP socket that
// the mux owns the reading of. The program supplies it (its shared ICE
// socket with the STUN-probe filter in front); the stack never sees a socket.
//
// All operations run on the engine's executor. The buffers passed in must
// stay valid until the operation completes. Errors are the operating
// system's error codes as the runtime reports them.

#include <cstddef>
#include <expected>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "webrtc/net/endpoint.hpp"

namespace velto::webrtc::net {

using IoError = boost::system::error_code;

struct Received {
  std::size_t size = 0;
  Endpoint source;
};

// One datagram of a batch for try_send_batch().
struct OutDatagram {
  std::span<const std::byte> bytes;
  Endpoint destination;
};

// One slot of a batch for try_recv_batch(): the caller's buffer, and what
// arrived in it.
struct InDatagram {
  std::span<std::byte> buffer;
  std::size_t size = 0;
  Endpoint source;
};

// What the mux asks of the socket, and nothing more: it reads (in batches
// where the connection has them), writes to a given address (the socket is
// shared by every viewer, never connected to one), and tells its port.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // One datagram and its source. The mux's read loop is the only caller; a
  // cancelled receive completes with operation_aborted.
  virtual boost::asio::awaitable<std::expected<Received, IoError>> recv_from(std::span<std::byte> buffer) = 0;
  virtual boost::asio::awaitable<std::expected<std::size_t, IoError>> send_to(std::span<const std::byte> bytes,
                                                                              Endpoint destination) = 0;
  // Sends the first datagrams of `batch` in order without waiting, as many
  // as the socket takes in one go: the number sent (at least one), or the
  // error of the first datagram, would_block when the socket is full. The
  // bytes need to live only for the call. A connection without batches
  // reports operation_not_supported; the caller then uses send_to().
  virtual std::expected<std::size_t, IoError> try_send_batch(std::span<const OutDatagram> batch);
  // Completes when the socket takes datagrams again.
  virtual boost::asio::awaitable<std::expected<void, IoError>> wait_writable();
  // Takes the datagrams already waiting, in order, up to one per slot of
  // `batch`, without waiting: the number of slots filled from the front,
  // which may be 0 when the connection kept everything it read for itself;
  // would_block when nothing waits. A connection may hand the slots'
  // buffers round among the slots, but uses no other memory for them. A
  // connection without batches reports operation_not_supported; the caller
  // then uses recv_from().
  virtual std::expected<std::size_t, IoError> try_recv_batch(std::span<InDatagram> batch);
  // Completes when datagrams wait to be read.
  virtual boost::asio::awaitable<std::expected<void, IoError>> wait_readable();
  virtual std::expected<Endpoint, IoError> local_addr() const = 0;
};

}  // namespace velto::webrtc::net
