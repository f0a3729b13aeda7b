#pragma once
// Binding the live session's shared ICE socket.

#include <cstdint>
#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"

namespace velto::rtc::net {

// A UDP socket on [::]:port (0: an ephemeral port) that takes IPv4 too,
// non-blocking and kept out of child processes. Errors carry the context
// "ipv6 socket", "set dual-stack" or "bind :: {port}".
std::expected<boost::asio::ip::udp::socket, base::Error> bind_dual_stack_udp(boost::asio::any_io_executor executor,
                                                                             std::uint16_t port);

// Switches off the reports of ICMP port-unreachable replies as receive
// errors. Errors carry the context "SIO_UDP_CONNRESET".
std::expected<void, base::Error> disable_udp_connreset(boost::asio::ip::udp::socket& socket);

// The socket ready for ICE: dual-stack when it can be, else IPv4 on
// 0.0.0.0:port (after a Warn line); then connection-reset reports off. The
// IPv4 failure carries the context "bind ice udp {port}".
std::expected<boost::asio::ip::udp::socket, base::Error> bind_ice_udp(boost::asio::any_io_executor executor,
                                                                      std::uint16_t port);

}  // namespace velto::rtc::net
