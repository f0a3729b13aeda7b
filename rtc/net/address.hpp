#pragma once
// Which adapters and addresses the stack may gather candidates on, which
// IPv4 addresses the internet can reach, and the host's LAN address.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace velto::rtc::net {

using Ipv4 = boost::asio::ip::address_v4;

// An IPv4 address with a port, as a STUN server or the router reports it.
struct Endpoint4 {
  Ipv4 ip;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint4&, const Endpoint4&) = default;
};

// False for virtual, tunnel and VPN adapters (a name containing, in any
// letter case, one of "docker", "veth", "vethernet", "hyper-v", "vmware",
// "virtualbox", "vbox", "wsl", "teredo", "isatap", "awdl", "llw", "utun",
// "ipsec", "wireguard", "nordlynx", "zerotier", "hamachi", "bluetooth",
// "vmnet", "vmenet", "tap", "tun").
bool is_usable_interface(std::string_view name);

// IPv6: only global unicast (2000::/3). IPv4: not loopback, 0.0.0.0,
// link-local, multicast, broadcast, nor 25/8 and 26/8.
bool usable_ip(const boost::asio::ip::address& address);

// False for 0.0.0.0, 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16,
// multicast, broadcast, the documentation blocks and 100.64/10.
bool is_public_ipv4(const boost::asio::ip::address_v4& address);

// The IPv4 source address the system would use towards the internet: asks
// the routing table by connecting a UDP socket, which sends nothing. Nothing
// on any failure, or when the answer is 0.0.0.0 or loopback.
std::optional<boost::asio::ip::address_v4> local_ipv4();

}  // namespace velto::rtc::net
