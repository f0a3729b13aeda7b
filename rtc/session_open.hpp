#pragma once
// Opening a live session's shared ICE socket for the WebRTC stack: the bound
// socket gets a probe table for the program's own STUN probes, a MuxSocket
// that takes their answers out of the stream, and the stack's UDP mux over
// it, the socket's only reader from then on.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "rtc/net/mux_socket.hpp"
#include "rtc/net/probe_table.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::rtc {

struct SessionMux {
  std::shared_ptr<rtc::net::MuxSocket> mux_socket;  // holds the socket and the probe table
  std::shared_ptr<webrtc::ice::UdpMux> udp_mux;

  const std::shared_ptr<boost::asio::ip::udp::socket>& socket() const { return mux_socket->socket(); }
  const std::shared_ptr<rtc::net::ProbeTable>& probes() const { return mux_socket->probes(); }
};

// The mux over an already bound socket, on the socket's executor. `config`
// is the caller's; whether the mux takes IPv6 follows the socket's family.
SessionMux open_session_mux(std::shared_ptr<boost::asio::ip::udp::socket> socket, webrtc::ice::UdpMuxConfig config);

// Binds the ICE socket on `port` (0: an ephemeral one) and opens the mux over it.
std::expected<SessionMux, base::Error> open_session_socket(boost::asio::any_io_executor executor, std::uint16_t port,
                                                           webrtc::ice::UdpMuxConfig config);

}  // namespace velto::rtc
