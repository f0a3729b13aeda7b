/*
 * Defaults for the optional batch and readiness operations. Each reports operation_not_supported,
 * which tells the mux to fall back to recv_from() and send_to().
 */
#include "webrtc/net/packet_conn.hpp"

#include <boost/asio/error.hpp>

namespace velto::webrtc::net {

std::expected<std::size_t, IoError> PacketConn::try_send_batch(std::span<const OutDatagram>) {
  return std::unexpected(boost::asio::error::operation_not_supported);
}

// This is a coroutine, so the error reaches the caller through co_return when it awaits the
// result.
boost::asio::awaitable<std::expected<void, IoError>> PacketConn::wait_writable() {
  co_return std::unexpected(boost::asio::error::operation_not_supported);
}

std::expected<std::size_t, IoError> PacketConn::try_recv_batch(std::span<InDatagram>) {
  return std::unexpected(boost::asio::error::operation_not_supported);
}

boost::asio::awaitable<std::expected<void, IoError>> PacketConn::wait_readable() {
  co_return std::unexpected(boost::asio::error::operation_not_supported);
}

}  // namespace velto::webrtc::net
