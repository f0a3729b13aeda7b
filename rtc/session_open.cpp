/*
 * Wraps a bound UDP socket in a MuxSocket with a new, empty probe table and puts the stack's UDP
 * mux over it; binding errors come back from open_session_socket unchanged.
 */
#include "rtc/session_open.hpp"

#include "rtc/net/udp_bind.hpp"

namespace velto::rtc {

SessionMux open_session_mux(std::shared_ptr<boost::asio::ip::udp::socket> socket, webrtc::ice::UdpMuxConfig config) {
  boost::system::error_code ec;
  const auto local = socket->local_endpoint(ec);
  // When the local endpoint cannot be read, the mux is set up for IPv4.
  config.ipv6 = !ec && local.address().is_v6();
  // Taken before the socket is moved into the MuxSocket.
  auto executor = socket->get_executor();
  auto mux_socket = std::make_shared<rtc::net::MuxSocket>(std::move(socket), std::make_shared<rtc::net::ProbeTable>());
  auto udp_mux = webrtc::ice::UdpMux::create(std::move(executor), mux_socket, config);
  return {std::move(mux_socket), std::move(udp_mux)};
}

std::expected<SessionMux, base::Error> open_session_socket(boost::asio::any_io_executor executor, std::uint16_t port,
                                                           webrtc::ice::UdpMuxConfig config) {
  auto bound = rtc::net::bind_ice_udp(std::move(executor), port);
  if (!bound) return std::unexpected(bound.error());
  return open_session_mux(std::make_shared<boost::asio::ip::udp::socket>(std::move(*bound)), config);
}

}  // namespace velto::rtc
