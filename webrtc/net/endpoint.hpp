#pragma once
// The socket address the stack works with (IPv4 or IPv6, port; IPv6 also flow
// information and scope id), a hash for routing tables, and its text form.

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace velto::webrtc::net {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;

// "192.0.2.1:3478" or "[2001:db8::1]:3478".
std::string to_string(const Endpoint& endpoint);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the plain IPv4 address;
// every other address unchanged.
IpAddress unmap_v4(const IpAddress& address);
Endpoint unmap_v4(const Endpoint& endpoint);

struct EndpointHash {
  std::size_t operator()(const Endpoint& endpoint) const noexcept;
};

}  // namespace velto::webrtc::net
