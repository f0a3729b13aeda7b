#pragma once
// Socket options of the shared UDP socket that only the operating system
// knows about.

#include <expected>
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

}  // namespace velto::platform
