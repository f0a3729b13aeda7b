#pragma once
// Address tests shared by the STUN probing, the router port mapping and the
// reachability summary.

#include <optional>

#include <boost/asio/ip/address_v4.hpp>

namespace velto::rtc {

using Ipv4 = boost::asio::ip::address_v4;

// True when the internet can route to `ip`: not private, loopback,
// link-local, multicast, broadcast, a documentation block or the shared
// space of carrier-grade NAT. Only 0.0.0.0 itself of 0/8 counts as not public.
bool is_public_ipv4(const Ipv4& ip);

// The address the operating system would use as source towards the internet,
// found by connecting a UDP socket (which sends nothing). None when there is
// no route, or the source would be 0.0.0.0 or a loopback address.
std::optional<Ipv4> local_ipv4();

}  // namespace velto::rtc
